// Who is behind a loopback connection (the kernel's socket diagnostics and the
// /proc table, for our user and for another one), and how a listener's slots are
// shared out by user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "support/other_user.hpp"
#include "support/peers.hpp"
#include "zivara/ws/peer_slots.hpp"
#include "zivara/ws/peer_uid.hpp"

namespace {

using asio::ip::tcp;
namespace ws = wevi_zivara::ws;

std::string proc_tcp() {
  std::ifstream in("/proc/net/tcp");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(LoopbackPeerUid, OurOwnConnectionIsOurs) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  const auto local = accepted.local_endpoint(), remote = accepted.remote_endpoint();
  EXPECT_EQ(ws::loopback_peer_uid(local, remote), ::geteuid());
  // The table the lookup falls back to names the same owner, for the client's row only.
  const std::string table = proc_tcp();
  EXPECT_EQ(ws::peer_uid_in_proc_table(table, local, remote), ::geteuid());
  EXPECT_EQ(ws::peer_uid_in_proc_table(table, remote, local), ::geteuid()) << "our accepted end is ours too";
  const tcp::endpoint nobody(asio::ip::address_v4::loopback(), 1);
  EXPECT_EQ(ws::loopback_peer_uid(local, nobody), std::nullopt) << "no socket at that address";
}

TEST(LoopbackPeerUid, ProcTableRows) {
  // 127.0.0.1:40000 connected to 127.0.0.1:17581, owned by 1234; and the reverse row.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:44AD 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 1\n"
      "   1: 0100007F:9C40 0100007F:44AD 01 00000000:00000000 00:00000000 00000000  1234        0 2\n"
      "   2: garbage\n";
  const auto at = [](unsigned short port) { return tcp::endpoint(asio::ip::address_v4::loopback(), port); };
  EXPECT_EQ(ws::peer_uid_in_proc_table(table, at(17581), at(40000)), 1234u);
  EXPECT_EQ(ws::peer_uid_in_proc_table(table, at(40000), at(17581)), 0u);
  EXPECT_EQ(ws::peer_uid_in_proc_table(table, at(17581), at(40001)), std::nullopt);
  EXPECT_EQ(ws::peer_uid_in_proc_table("", at(17581), at(40000)), std::nullopt);
}

TEST(LoopbackPeerUid, AnotherUsersConnectionIsTheirs) {
  if (!wevi_test::can_run_as_other_user()) GTEST_SKIP() << "switching to another user needs root";
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  wevi_test::Peer holder(
      wevi_test::as_other_user(AS_USER_PATH, wevi_test::idle_holder_argv(acceptor.local_endpoint().port(), 1)));
  ASSERT_TRUE(holder.wait_line("holding ")) << holder.describe();
  tcp::socket accepted = acceptor.accept();
  const auto local = accepted.local_endpoint(), remote = accepted.remote_endpoint();
  EXPECT_EQ(ws::loopback_peer_uid(local, remote), wevi_test::kOtherUid);
  EXPECT_EQ(ws::peer_uid_in_proc_table(proc_tcp(), local, remote), wevi_test::kOtherUid);
}

TEST(PeerSlots, SharedOutByUser) {
  constexpr uid_t owner = 1000;
  const std::optional<uid_t> unknown;
  ws::PeerSlots slots({.total = 6, .per_other_user = 2, .others_together = 3}, owner);
  std::vector<ws::PeerSlots::Slot> held;
  const auto take = [&](std::optional<uid_t> user) {
    auto s = slots.try_take(user);
    if (s) held.push_back(std::move(*s));
    return s.has_value();
  };
  struct Step {
    std::optional<uid_t> user;
    bool taken;
    const char* why;
  };
  const Step steps[] = {
      {2000, true, "another user's first"},
      {2000, true, "its second"},
      {2000, false, "beyond its share"},
      {unknown, true, "an unknown peer is one other user"},
      {3000, false, "all other users together are at their share"},
      {owner, true, "the owner finds room"},
      {owner, true, "the owner's second"},
      {owner, true, "the owner may take the rest"},
      {owner, false, "no slot left at all"},
  };
  for (const auto& s : steps) EXPECT_EQ(take(s.user), s.taken) << s.why;
  EXPECT_TRUE(slots.is_owner(owner));
  EXPECT_FALSE(slots.is_owner(unknown));
  // A slot given back (released or destroyed) is free again.
  held.front().release();  // one of 2000's
  EXPECT_TRUE(take(2000)) << "its share has room again";
  EXPECT_FALSE(take(owner)) << "the total is full again";
  held.pop_back();  // the one 2000 just took
  EXPECT_TRUE(take(owner)) << "room for the owner once it is given back";
}

}  // namespace
