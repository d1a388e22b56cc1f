// The web view's side of the frame store for the media tests: a thread
// that takes each next decoder packet, writes its unit to a file and passes
// the store's key-frame requests to the host.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "zivara/client/client.hpp"

namespace wevi_test::client_media {

using namespace std::chrono_literals;

// The web view's decoder loop: hands the last sequence back to the store,
// writes what it gets to a file and passes key-frame requests to the host.
class DecoderLoop {
 public:
  DecoderLoop(wevi_zivara::client::WrpZivaraClient& client, const std::filesystem::path& file)
      : out_(file, std::ios::binary), thread_([this, &client] { loop(client); }) {}
  ~DecoderLoop() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    out_.close();
  }
  std::uint32_t last() const { return last_.load(); }
  int key_requests() const { return key_requests_.load(); }
  std::vector<std::uint32_t> handed() {
    std::lock_guard lock(mutex_);
    return handed_;
  }

 private:
  void loop(wevi_zivara::client::WrpZivaraClient& client) {
    auto& store = *client.frame_store;
    while (!done_) {
      auto p = store.encode_next_h264_packet(last_.load());
      if (p.request_keyframe) {
        EXPECT_TRUE(client.request_keyframe_with_flags(0).has_value());
        ++key_requests_;
      }
      if (p.packet.empty()) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      EXPECT_GT(p.seq, last_.load()) << "units come in increasing order";
      out_.write(reinterpret_cast<const char*>(p.packet.data() + 20),
                 static_cast<std::streamsize>(p.packet.size() - 20));
      last_ = p.seq;
      std::lock_guard lock(mutex_);
      handed_.push_back(p.seq);
    }
  }

  std::ofstream out_;
  std::atomic<bool> done_{false};
  std::atomic<std::uint32_t> last_{0};
  std::atomic<int> key_requests_{0};
  std::mutex mutex_;
  std::vector<std::uint32_t> handed_;
  std::thread thread_;  // last: it uses everything above
};

}  // namespace wevi_test::client_media
