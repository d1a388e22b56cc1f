// The benchmark's viewers, each on a thread of its own: the RFB client against a VNC server,
// and our controller library's frame store against our host. Both count the pictures they
// got and note when the probe pixel changed colour, which the latency samples read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "peers/rfb/rfb_client.hpp"
#include "zivara/client/client.hpp"

namespace wevi_bench::remote_screen {

using Clock = std::chrono::steady_clock;

// Pictures seen, and the probe pixel's colour with the time it first showed.
class PictureLog {
 public:
  void picture(std::uint32_t probe) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    ++pictures_;
    if (probe != probe_) {
      probe_ = probe;
      changed_at_ = now;
    }
    cv_.notify_all();
  }
  std::uint64_t pictures() const {
    std::lock_guard lock(mutex_);
    return pictures_;
  }
  // The time the probe first showed `colour` at or after `since`, waiting until `limit`.
  std::optional<Clock::time_point> wait_probe(std::uint32_t colour, Clock::time_point since,
                                              std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return probe_ == colour && changed_at_ >= since; })) return std::nullopt;
    return changed_at_;
  }
  bool wait_pictures(std::uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pictures_ >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t pictures_ = 0;
  std::uint32_t probe_ = 0xFFFFFFFF;
  Clock::time_point changed_at_{};
};

class Viewer {
 public:
  virtual ~Viewer() = default;
  PictureLog log;
  virtual std::string error() const = 0;
};

// Requests an update, reads it, asks again: one request outstanding, as VNC viewers do.
class RfbViewer final : public Viewer {
 public:
  RfbViewer(std::unique_ptr<wevi_test::rfb::RfbClient> client, std::uint32_t probe_x, std::uint32_t probe_y)
      : c_(std::move(client)), x_(probe_x), y_(probe_y) {
    thread_ = std::thread([this] { run(); });
  }
  ~RfbViewer() override {
    stop_ = true;
    thread_.join();
  }
  std::string error() const override {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  void run() {
    using Read = wevi_test::rfb::RfbClient::Read;
    bool asked = c_->request(false);
    while (asked && !stop_) {
      const Read r = c_->read_update(Clock::now() + std::chrono::milliseconds(100));
      if (r == Read::failed) break;
      if (r == Read::timeout) continue;
      log.picture(c_->pixel(x_, y_));
      asked = c_->request(true);
    }
    std::lock_guard lock(mutex_);
    if (!stop_) error_ = c_->error().empty() ? "the viewer stopped" : c_->error();
  }
  std::unique_ptr<wevi_test::rfb::RfbClient> c_;
  std::uint32_t x_, y_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string error_;
  std::thread thread_;
};

// Watches our client's frame store: every new sequence number is a picture.
class OurViewer final : public Viewer {
 public:
  OurViewer(std::shared_ptr<wevi_zivara::client::WrpZivaraClient> client, std::uint32_t probe_x, std::uint32_t probe_y)
      : client_(std::move(client)), x_(probe_x), y_(probe_y) {
    thread_ = std::thread([this] { run(); });
  }
  ~OurViewer() override {
    stop_ = true;
    thread_.join();
  }
  std::string error() const override { return client_->is_connected() ? "" : "the session ended"; }

 private:
  void run() {
    std::uint32_t last = 0;
    while (!stop_) {
      if (auto f = client_->frame_store->latest(); f && f->seq != last && f->rgba) {
        last = f->seq;
        std::uint32_t probe = 0xFFFFFFFF;
        if (x_ < f->width && y_ < f->height) {
          const std::uint8_t* p = f->rgba->data() + (std::size_t{y_} * f->width + x_) * 4;
          probe = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
        }
        log.picture(probe);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
  }
  std::shared_ptr<wevi_zivara::client::WrpZivaraClient> client_;
  std::uint32_t x_, y_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace wevi_bench::remote_screen
