#pragma once
// Byte and result vocabulary shared by the vault and the end-to-end encryption code.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wevi_zivara::vault {

// Failures of this layer are plain error texts without a code.
template <class T>
using Result = std::expected<T, std::string>;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Overwrites memory in a way the optimiser may not drop.
void secure_zero(void* data, std::size_t size) noexcept;

inline void secure_zero(Bytes& bytes) noexcept { secure_zero(bytes.data(), bytes.size()); }
inline void secure_zero(std::string& text) noexcept { secure_zero(text.data(), text.size()); }

// Fixed-size secret (key, seed) that is wiped when it goes out of scope.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_zero(bytes_.data(), N); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }
  std::span<std::uint8_t, N> mutable_span() noexcept { return std::span<std::uint8_t, N>(bytes_); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

using Key32 = SecretArray<32>;

// True when the two views have the same length and content; the time taken does not
// depend on where the first difference lies.
bool constant_time_equal(ByteView a, ByteView b) noexcept;

// True when every byte is zero, without an early exit.
bool is_all_zero(ByteView bytes) noexcept;

inline ByteView as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace wevi_zivara::vault
