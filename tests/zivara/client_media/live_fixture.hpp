// Our host over the fake backend and our controller client connected to it:
// the sessions a test opens are ended, and let go of, before the host stops.
#pragma once

#include <gtest/gtest.h>

#include "zivara/client/client_fixture.hpp"

namespace wevi_test::client_media {

namespace cl = wevi_zivara::client;
using cl::Bytes;
using namespace std::chrono_literals;
using wevi_test::host::eventually;

class LiveMediaTest : public wevi_test::client::ClientFixture {
 protected:
  void TearDown() override {
    release_clients();
    ClientFixture::TearDown();
  }
  // Ends every kept session and waits until its tasks have let go of it
  // (the test's own handles must be gone by then).
  void release_clients() {
    for (auto& c : clients_) c->disconnect();
    for (auto& c : clients_) EXPECT_TRUE(eventually([&] { return c.use_count() == 1; }));
    clients_.clear();
  }
  // A connect result kept for the teardown; null (with the test failed) on an error.
  std::shared_ptr<cl::WrpZivaraClient> keep(cl::ClientResult r) {
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r) return nullptr;
    clients_.push_back(*r);
    return *r;
  }
  // A client connected to the listener on 127.0.0.1 with the PIN.
  std::shared_ptr<cl::WrpZivaraClient> connect_client() { return keep(connect(*backend_->pin)); }
  template <class T>
  T run(asio::awaitable<T> a) {
    return runtime_.run(std::move(a));
  }
  // Subscribes `c` to display-0 with `codecs`; false (with the test failed) when refused.
  bool subscribe(cl::WrpZivaraClient& c, std::vector<std::uint8_t> codecs = {}) {
    auto r = run(c.subscribe_stream_with_codecs("display-0", 30, std::move(codecs)));
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.has_value();
  }

  std::vector<std::shared_ptr<cl::WrpZivaraClient>> clients_;
};

}  // namespace wevi_test::client_media
