// The session adapters, read from the queues of a client without transport registered in
// the state: gamepad, multitouch, terminal resize and signals (the two that travel as
// input bytes too), the empty frame answer of an unknown host; and package staging.
#include "app/commands/session_commands.hpp"
#include "commands_fixture.hpp"
#include "core/input/domain_event.hpp"
#include "proto/wire/input_packet.hpp"
#include "proto/wire/term_packet.hpp"
#include "zivara/client/client.hpp"
#include "zivara/vault/common.hpp"

namespace {

using namespace wevi_test::app_commands;
namespace wire = wevi_proto::wire;
namespace cl = wevi_zivara::client;

// The client has no transport, so what a command sends stays in its queues. Tests run a command
// and then call queued() to decode the packets, which ties every expectation to the bytes and not
// to a mock.
class SessionPackets : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    // Comes after the base SetUp, which prepares the state used here. "h1" is the id that the
    // commands in these tests pass as hostId.
    state_->clients->insert("h1", local_.client);
  }
  // Takes the client out of the state again before the fixture, and local_ with it, is destroyed.
  void TearDown() override { state_->clients->remove("h1"); }
  // Every binary packet queued so far, from both queues.
  std::vector<cl::Bytes> queued() {
    // Reading empties the queues, so each call gives only what was queued since the last one.
    // Items that are not binary are removed too, but not returned.
    std::vector<cl::Bytes> out;
    // The first queue is emptied before the second, so the result keeps the sending order within a
    // queue but not between the two.
    for (auto* q : {&*local_.packets, &*local_.requests})
      while (auto item = q->try_pop())
        if (auto* b = std::get_if<cl::OutboundItem::Binary>(&item->v)) out.push_back(b->packet);
    return out;
  }
  // Built with the fixture object, so it already exists when SetUp registers it.
  wevi_test::client_media::LocalClient local_{identity("h1")};
};

TEST_F(SessionPackets, GamepadAndMultitouchArriveAsOneInputPacketEach) {
  // The sticks and a trigger sit at the ends of their ranges, -32768, 32767 and 65535, so a
  // narrowing or a lost sign on the way would change the decoded packet.
  ok("send_zivara_gamepad",
     {{"hostId", "h1"}, {"buttons", 5}, {"lx", -32768}, {"ly", 1}, {"rx", 2}, {"ry", 32767}, {"lt", 9}, {"rt", 65535}});
  ok("send_zivara_multitouch",
     {{"hostId", "h1"},
      {"slots", json::array({{{"slot", 1}, {"tracking_id", 7}, {"x", 100}, {"y", 200}, {"pressure", 50}}})},
      {"normalized", true}});
  const auto packets = queued();
  ASSERT_EQ(packets.size(), 2u);
  const auto pad = wire::WrpInputPacket::decode(packets[0]);
  // Both steps are checked: that the bytes decode at all, and that they hold this kind of packet.
  // The dereference in the next check relies on it.
  ASSERT_TRUE(pad && pad->get<wire::WrpInputPacket::Gamepad>());
  // The values stand in the order of the arguments: buttons, the four stick axes, the two
  // triggers.
  EXPECT_EQ(*pad->get<wire::WrpInputPacket::Gamepad>(),
            (wire::WrpInputPacket::Gamepad{5, -32768, 1, 2, 32767, 9, 65535}));
  const auto touch = wire::WrpInputPacket::decode(packets[1]);
  ASSERT_TRUE(touch && touch->get<wire::WrpInputPacket::Multitouch>());
  const auto& mt = *touch->get<wire::WrpInputPacket::Multitouch>();
  EXPECT_TRUE(mt.normalized);
  ASSERT_EQ(mt.slots.size(), 1u);
  EXPECT_EQ(mt.slots[0].x, 100u);
  EXPECT_EQ(mt.slots[0].pressure, 50);
  // 40000 is above 32767, the highest value of a signed 16-bit axis. It is refused by argument
  // name and not wrapped or cut to fit.
  EXPECT_EQ(
      error_of("send_zivara_gamepad",
               {{"hostId", "h1"}, {"buttons", 1}, {"lx", 40000}, {"ly", 0}, {"rx", 0}, {"ry", 0}, {"lt", 0}, {"rt", 0}})
          .find("invalid args `lx`"),
      0u);
}

TEST_F(SessionPackets, NavNamesAndDomainEvents) {
  // These numbers are what travels to the host, so they are fixed here one by one.
  const std::vector<std::pair<std::string, std::uint8_t>> names = {{"back", 1},   {"home", 2},     {"recents", 3},
                                                                   {"vol_up", 4}, {"vol_down", 5}, {"rotate", 6},
                                                                   {"wake", 7},   {"lock", 8}};
  for (const auto& [name, code] : names) {
    ok("send_zivara_nav", {{"hostId", "h1"}, {"nav", name}});
    // Emptied in every round, so the size check below counts the packets of this name alone.
    const auto packets = queued();
    ASSERT_EQ(packets.size(), 1u) << name;
    const auto nav = wire::WrpInputPacket::decode(packets[0]);
    ASSERT_TRUE(nav && nav->get<wire::WrpInputPacket::Nav>()) << name;
    EXPECT_EQ(nav->get<wire::WrpInputPacket::Nav>()->action, code) << name;
  }
  // Names are matched with their case, so "Back" is unknown although "back" is valid.
  EXPECT_EQ(error_of("send_zivara_nav", {{"hostId", "h1"}, {"nav", "Back"}}), "unknown nav action 'Back'");

  // No such target: projected onto 1920 x 1080.
  ok("send_zivara_domain_event",
     {{"hostId", "h1"},
      {"targetId", "display-9"},
      {"event", {{"kind", "tap"}, {"slot", 2}, {"x_norm", 0.5}, {"y_norm", 0.25}, {"pressed", true}}}});
  const auto packets = queued();
  ASSERT_EQ(packets.size(), 1u);
  const auto touch = wire::WrpInputPacket::decode(packets[0]);
  ASSERT_TRUE(touch && touch->get<wire::WrpInputPacket::Multitouch>());
  const auto& mt = *touch->get<wire::WrpInputPacket::Multitouch>();
  EXPECT_FALSE(mt.normalized) << "pixels";
  ASSERT_EQ(mt.slots.size(), 1u);
  // 0.5 and 0.25 are exact in binary, so reading them from JSON and narrowing them to float
  // changes nothing, and the slots can be compared for equality.
  const wevi_core::input::InputDomainEvent tap = wevi_core::input::Tap{2, 0.5f, 0.25f, true};
  // The expected slot comes from the same projection function, so this checks the fallback size of
  // 1920 x 1080 and the slot's fields, not the arithmetic of the projection.
  EXPECT_EQ(mt.slots[0], tap.project_to_resolution(1920, 1080));
}

TEST_F(SessionPackets, StagedPackageChunks) {
  const auto stage = [&](const std::string& id, const std::string& name, std::vector<int> bytes, bool reset) {
    return invoke("stage_local_package_chunk",
                  {{"uploadId", id}, {"fileName", name}, {"chunk", bytes}, {"reset", reset}});
  };
  // Pieces of 3, 4 and 5 bytes, then a reset with none.
  auto a = stage("a b/c", "../../evil.apk", {1, 2, 3}, true);
  ASSERT_EQ(a.kind, ipc::Answer::Kind::Json) << a.text;
  const fs::path path = json::parse(a.text).get<std::string>();
  // The blank and the slash are dropped from the id, giving "abc", and only the last part of the
  // name is kept. The "../../" therefore cannot lead out of the uploads directory.
  EXPECT_EQ(path, data() / "uploads" / "abc" / "evil.apk");
  // Without a reset, the piece is appended to the file that the same id and name led to before.
  EXPECT_EQ(json::parse(stage("a b/c", "../../evil.apk", {4, 5, 6, 7}, false).text), path.string());
  stage("a b/c", "evil.apk", {8, 9, 10, 11, 12}, false);
  // 3 + 4 + 5 = 12 bytes in the order they were sent. The last piece came with the plain name, so
  // both spellings reach one file.
  EXPECT_EQ(wevi_test::file_text(path), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12));
  // "abc" is what "a b/c" was reduced to, so this reset empties the same file.
  stage("abc", "evil.apk", {}, true);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u) << "reset starts the file anew";
  // Only this user may read what the page staged.
  EXPECT_EQ(fs::status(data() / "uploads").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The file itself is 0600: readable and writable for its owner, and not executable.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The last part of the path is kept, and a name that is empty or ends in ".." becomes
  // package.apk. Other characters turn into "_", one for each character and not for each byte: the
  // two Chinese characters are six bytes but give "__". A backslash does not separate directories
  // here, so it is replaced as well. "..." is an ordinary name and stays.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"", "package.apk"},
      {"/", "package.apk"},
      {".", "package.apk"},
      {"..", "package.apk"},
      {"dir/..", "package.apk"},
      {"dir/", "dir"},
      {"dir/app.apk/.", "app.apk"},
      {"my app (1).apk", "my_app__1_.apk"},
      {"\xe6\xb8\xb8\xe6\x88\x8f.apk", "__.apk"},
      {"C:\\games\\x.apk", "C__games_x.apk"},
      {"...", "..."},
  };
  for (const auto& [given, kept] : names) {
    a = stage("u2", given, {0}, true);
    ASSERT_EQ(a.kind, ipc::Answer::Kind::Json) << a.text;
    const fs::path staged = json::parse(a.text).get<std::string>();
    EXPECT_EQ(staged, data() / "uploads" / "u2" / kept) << given;
    // Had a name such as "." been used as given, the path would be a directory; this makes sure
    // that a file was written.
    EXPECT_TRUE(fs::is_regular_file(staged)) << given;
  }
  // None of these ids has a usable character left after cleaning. Unlike a file name, an id gets
  // no substitute and the call is refused.
  for (const char* id : {"../..", "", "/.", "\xc3\xa9"})
    EXPECT_EQ(stage(id, "x.apk", {0}, true).text, "invalid upload_id") << id;
  // An empty id that was let through would have put the file directly into uploads.
  EXPECT_FALSE(fs::exists(data() / "uploads" / "x.apk"));
}

TEST_F(SessionPackets, StagedPiecesAndFilesHaveLimits) {
  // One piece exactly at the limit and one a single byte above it. The function is called directly
  // here, which spares sending millions of numbers as JSON.
  const std::vector<std::uint8_t> most(commands::kMaxStagedChunkBytes, 7);
  const std::vector<std::uint8_t> over(commands::kMaxStagedChunkBytes + 1, 7);
  // Refused before anything is made.
  EXPECT_EQ(commands::stage_local_package_chunk("big", "a.apk", over, true, *state_),
            std::unexpected(std::string("package chunk exceeds 4 MiB limit")));
  // The missing directory shows that the size is checked before anything is created.
  EXPECT_FALSE(fs::exists(data() / "uploads" / "big"));
  auto path = commands::stage_local_package_chunk("big", "a.apk", most, true, *state_);
  ASSERT_TRUE(path) << path.error();
  // The limit itself is still allowed; only more than that is refused.
  EXPECT_EQ(fs::file_size(*path), commands::kMaxStagedChunkBytes);

  // A file just below 2 GiB (sparse): one more byte fits, two do not.
  fs::resize_file(*path, commands::kMaxStagedPackageBytes - 1);
  // The file is one byte below its limit, so two bytes would end one above it. The piece is
  // refused as a whole, not cut to the byte that fits.
  EXPECT_EQ(commands::stage_local_package_chunk("big", "a.apk", std::vector<std::uint8_t>{1, 2}, false, *state_),
            std::unexpected(std::string("staged package exceeds 2 GiB limit")));
  EXPECT_EQ(fs::file_size(*path), commands::kMaxStagedPackageBytes - 1) << "nothing written";
  ASSERT_TRUE(commands::stage_local_package_chunk("big", "a.apk", std::vector<std::uint8_t>{1}, false, *state_));
  // One byte fills the file to exactly its limit, which is allowed.
  EXPECT_EQ(fs::file_size(*path), commands::kMaxStagedPackageBytes);
  // A reset starts below the limit again.
  ASSERT_TRUE(commands::stage_local_package_chunk("big", "a.apk", std::vector<std::uint8_t>{1, 2}, true, *state_));
  // The file was full, so two bytes are accepted only because a reset does not count the old
  // contents.
  EXPECT_EQ(fs::file_size(*path), 2u);
}

TEST_F(SessionPackets, TerminalResizeAndSignals) {
  // Each row has the size asked for and the size sent. Columns are held to 20..400 and rows to
  // 6..200, so 10 x 3 becomes 20 x 6 and 500 x 300 becomes 400 x 200.
  const std::vector<std::tuple<int, int, std::uint16_t, std::uint16_t>> sizes = {
      {120, 40, 120, 40}, {10, 3, 20, 6}, {500, 300, 400, 200}};
  for (const auto& [cols, rows, c, r] : sizes) {
    ok("resize_zivara_terminal", {{"hostId", "h1"}, {"termNum", 3}, {"cols", cols}, {"rows", rows}});
    const auto resized = queued();
    ASSERT_EQ(resized.size(), 1u);
    // The two zeros are the pixel sizes, which the call leaves out.
    EXPECT_EQ(wire::TermResizePacket::decode(resized[0]), (wire::TermResizePacket{3, c, r, 0, 0})) << cols;
  }
  ok("resize_zivara_terminal",
     {{"hostId", "h1"}, {"termNum", 3}, {"cols", 80}, {"rows", 24}, {"pixelWidth", 640}, {"pixelHeight", 480}});
  auto packets = queued();
  ASSERT_EQ(packets.size(), 1u);
  // Given pixel sizes are passed on, here together with a cell size that lies within the bounds.
  EXPECT_EQ(wire::TermResizePacket::decode(packets[0]), (wire::TermResizePacket{3, 80, 24, 640, 480}));

  // Blanks and case do not matter. Both names stand for Ctrl-D, which travels as the input byte
  // 0x04 and not as a signal packet.
  for (const char* name : {" EOF ", "ctrl_d"}) {
    ok("signal_zivara_terminal", {{"hostId", "h1"}, {"termNum", 3}, {"signal", name}});
    packets = queued();
    ASSERT_EQ(packets.size(), 1u) << name;
    const auto data = wire::decode_term_data(packets[0]);
    ASSERT_TRUE(data) << name;
    EXPECT_EQ(std::vector<std::uint8_t>(data->data.begin(), data->data.end()), std::vector<std::uint8_t>{0x04});
  }
  ok("signal_zivara_terminal", {{"hostId", "h1"}, {"termNum", 3}, {"signal", "quit"}});
  packets = queued();
  ASSERT_EQ(packets.size(), 1u);
  // "quit" is the other one sent as input: 0x1C, the byte of Ctrl-\.
  EXPECT_EQ(wire::decode_term_data(packets[0])->data[0], 0x1C);

  // The number is looked up and not written out, so the test checks that the command uses the
  // shared table, whatever code the table holds.
  const auto code = wire::term_signal_from_name("sigint");
  ASSERT_TRUE(code) << "the signal table names \"sigint\"";
  ok("signal_zivara_terminal", {{"hostId", "h1"}, {"termNum", 3}, {"signal", " SIGINT "}});
  packets = queued();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(wire::TermSignalPacket::decode(packets[0]), (wire::TermSignalPacket{3, *code}));

  // The message shows the name after trimming and lowering, not as it was given.
  EXPECT_EQ(error_of("signal_zivara_terminal", {{"hostId", "h1"}, {"termNum", 3}, {"signal", " SIGBOGUS "}}),
            "unsupported terminal signal 'sigbogus'");
  // A refused signal must not leave a packet behind.
  EXPECT_TRUE(queued().empty());
}

TEST_F(SessionPackets, TerminalInputAndDrainedOutput) {
  // Base64 wins over text; text goes as its UTF-8 bytes; nothing to send sends nothing.
  ok("write_zivara_terminal", {{"hostId", "h1"}, {"termNum", 3}, {"dataBase64", "aGk="}, {"text", "ignored"}});
  ok("write_zivara_terminal", {{"hostId", "h1"}, {"termNum", 3}, {"text", "\u00e9"}});
  ok("write_zivara_terminal", {{"hostId", "h1"}, {"termNum", 3}, {"dataBase64", nullptr}, {"text", ""}});
  auto packets = queued();
  // Three writes but two packets: the last one had null Base64 and empty text.
  ASSERT_EQ(packets.size(), 2u);
  const auto first = wire::decode_term_data(packets[0]);
  const auto second = wire::decode_term_data(packets[1]);
  ASSERT_TRUE(first && second);
  // "aGk=" is Base64 for "hi", so the text sent along was ignored.
  EXPECT_EQ(std::string(first->data.begin(), first->data.end()), "hi");
  // The one character é arrives as its two UTF-8 bytes, C3 A9.
  EXPECT_EQ(std::string(second->data.begin(), second->data.end()), "\xc3\xa9");
  // "*" is not in the Base64 alphabet. The input is refused as a whole, not sent with that
  // character skipped.
  EXPECT_EQ(error_of("write_zivara_terminal", {{"hostId", "h1"}, {"termNum", 3}, {"dataBase64", "a*b"}}),
            "invalid base64 terminal input");

  // Polling a terminal that has had no output is no error: the data is empty and the other fields
  // are null.
  EXPECT_EQ(ok("poll_zivara_terminal_output", {{"hostId", "h1"}, {"termNum", 3}}),
            json({{"data_base64", ""}, {"latest_offset", nullptr}, {"exit_code", nullptr}, {"exit_reason", nullptr}}));
  (void)local_.client->terminal_output.with([](auto& s) { s.allow(3); });
  const std::string out = "hello";
  // Fed in as if it had come from the host, after the terminal was allowed on the line before. The
  // 100 is the stream offset of the first byte.
  local_.client->route_inbound_packet(wire::encode_term_data(3, 100, wevi_zivara::vault::as_bytes(out)));
  const json polled = ok("poll_zivara_terminal_output", {{"hostId", "h1"}, {"termNum", 3}});
  EXPECT_EQ(polled.at("data_base64"), "aGVsbG8=");
  // The offset points behind the last byte: 100 plus the 5 bytes of "hello".
  EXPECT_EQ(polled.at("latest_offset"), 105);
  // The first poll took the output, so a second one has nothing left to give.
  EXPECT_EQ(ok("poll_zivara_terminal_output", {{"hostId", "h1"}, {"termNum", 3}}).at("data_base64"), "");
  EXPECT_EQ(error_of("poll_zivara_terminal_output", {{"hostId", "h2"}, {"termNum", 3}}), "host 'h2' is not connected");
}

TEST_F(SessionPackets, FrameOfAnUnknownHostIsAnEmptyBody) {
  const auto a = invoke("poll_zivara_frame", {{"hostId", "nobody"}, {"lastSeq", 0}});
  // The answer is of the byte kind with no content and not an error, unlike the terminal poll,
  // which refuses an unknown host.
  EXPECT_EQ(a.kind, ipc::Answer::Kind::Bytes);
  EXPECT_TRUE(a.bytes.empty());
  const auto live = invoke("poll_zivara_frame", {{"hostId", "h1"}, {"lastSeq", 0}});
  EXPECT_EQ(live.kind, ipc::Answer::Kind::Bytes);
  // A connected host without a frame gives the same answer as an unknown one, so a caller cannot
  // tell the two apart from this poll.
  EXPECT_TRUE(live.bytes.empty()) << "nothing stored yet";
}

}  // namespace
