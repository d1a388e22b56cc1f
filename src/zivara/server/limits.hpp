#pragma once
// What unauthenticated connections may hold on one host: at most 2 upgrades
// and 8 unauthenticated sessions per source (the brute-force guard's bucket
// key) and 256 unauthenticated sessions in all; at most one open approval
// prompt per source and 4 in all. A slot is an owned value: dropping it gives
// the place back.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace wevi_zivara::server {

inline constexpr std::size_t kMaxUpgradesPerSource = 2;
inline constexpr std::size_t kMaxPreAuthPerSource = 8;
inline constexpr std::size_t kMaxPreAuthTotal = 256;
inline constexpr std::size_t kMaxPromptsPerSource = 1;
inline constexpr std::size_t kMaxPromptsTotal = 4;
// Before authentication a frame or message above this, counted over all its
// fragments, ends the session.
inline constexpr std::size_t kMaxPreAuthMessage = 65'536;

class PreAuthLimits;

class LimitSlot {
 public:
  LimitSlot() = default;
  LimitSlot(std::shared_ptr<PreAuthLimits> owner, int kind, std::string key)
      : owner_(std::move(owner)), kind_(kind), key_(std::move(key)) {}
  LimitSlot(LimitSlot&& o) noexcept { *this = std::move(o); }
  LimitSlot& operator=(LimitSlot&& o) noexcept;
  ~LimitSlot() { reset(); }
  explicit operator bool() const { return owner_ != nullptr; }
  void reset();

 private:
  std::shared_ptr<PreAuthLimits> owner_;
  int kind_ = 0;
  std::string key_;
};

class PreAuthLimits : public std::enable_shared_from_this<PreAuthLimits> {
 public:
  // One table per host id in the process, like the brute-force guard.
  static std::shared_ptr<PreAuthLimits> for_host_id(std::string_view host_id);

  // An empty slot when the source or the host has no room.
  LimitSlot take_upgrade(const std::string& source);
  LimitSlot take_pre_auth(const std::string& source);
  LimitSlot take_prompt(const std::string& source);

  // Places in use, for tests and diagnostics.
  std::size_t pre_auth_in_use() const;
  std::size_t prompts_in_use() const;

 private:
  friend class LimitSlot;
  struct Table {
    std::map<std::string, std::size_t> per_source;
    std::size_t total = 0;
  };
  LimitSlot take(int kind, const std::string& source, std::size_t per_source_cap, std::size_t total_cap);
  void give_back(int kind, const std::string& source);

  mutable std::mutex mutex_;
  Table tables_[3];
};

}  // namespace wevi_zivara::server
