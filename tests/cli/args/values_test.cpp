// The value parsers: rectangles, durations, -L forwards, loopback addresses
// and copy endpoints, each with its messages.
#include <gtest/gtest.h>

#include <limits>

#include "cli/args/values.hpp"
#include "grammar_support.hpp"

namespace wevi_cli::args::values_test {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(RectArg, AcceptsFourPiecesWithBlanksAndPlus) {
  EXPECT_EQ(parse_rect_arg("10, 20, 300, 400"), (Rect{10, 20, 300, 400}));
  EXPECT_EQ(parse_rect_arg("+10,0,1,1"), (Rect{10, 0, 1, 1}));
  EXPECT_EQ(parse_rect_arg("0,0,4294967295,1"), (Rect{0, 0, 4294967295u, 1}));
}

TEST(RectArg, RejectsWithTheFirstFailingPiece) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"1,2,3", "invalid --rect '1,2,3'; expected 'x,y,width,height'"},
      {"1,2,3,4,", "invalid --rect '1,2,3,4,'; expected 'x,y,width,height'"},
      {"-1,0,10,10", "invalid rect.x '-1' in '-1,0,10,10'"},
      {"0, 1.5 ,10,10", "invalid rect.y '1.5' in '0, 1.5 ,10,10'"},
      {"0,0,0,10", "rect.width '0' must be > 0 in '0,0,0,10'"},
      {"0,0,abc,10", "rect.width 'abc' must be > 0 in '0,0,abc,10'"},
      {"0,0,4294967296,1", "rect.width '4294967296' must be > 0 in '0,0,4294967296,1'"},
      {"0,0,1,", "rect.height '' must be > 0 in '0,0,1,'"},
      {"1 0,0,1,1", "invalid rect.x '1 0' in '1 0,0,1,1'"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_rect_arg(c.text)), c.message) << c.text;
}

TEST(DurationMs, UnitsRoundingAndBareNumbers) {
  const struct {
    const char* text;
    bool seconds;
    std::uint64_t ms;
  } cases[] = {
      {"500", false, 500},
      {"500ms", false, 500},
      {"500 MS", false, 500},
      {"0.5s", false, 500},
      {"1.5ms", false, 2},
      {"2.5ms", false, 3},
      {"5m", false, 300000},
      {"2h", false, 7200000},
      {"1e3ms", false, 1000},
      {"-0s", false, 0},
      {" 30S ", false, 30000},
      {"1.5 h", false, 5400000},
      {".5s", false, 500},
      {"5.s", false, 5000},
      {"+7", false, 7},
      {"0", true, 0},
      {"0ms", true, 0},
      {"120", true, 120000},
      {"120s", true, 120000},
      {"2m", true, 120000},
      {"120ms", true, 120},
      {"18446744073709551", true, 18446744073709551000u},
      {"18446744073709552", true, kMax},
      {"18446744073709551615", false, kMax},
      {"1e30h", false, kMax},
      {"1e30h", true, kMax},
      {"1e-400s", false, 0},
  };
  for (const auto& c : cases) {
    const auto ms = parse_duration_ms(c.text, c.seconds);
    ASSERT_TRUE(ms) << c.text << ": " << ms.error();
    EXPECT_EQ(*ms, c.ms) << c.text;
  }
}

TEST(DurationMs, MessagesQuoteTheWholeText) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"5min", "invalid duration '5min' (examples: 500ms, 30s, 5m)"},
      {"2h30m", "invalid minutes duration '2h30m'"},
      {"m", "invalid minutes duration 'm'"},
      {"ms", "invalid millisecond duration 'ms'"},
      {"xh", "invalid hours duration 'xh'"},
      {" 1,5S", "invalid seconds duration ' 1,5S'"},
      {"-5s", "duration must be non-negative: '-5s'"},
      {"nan s", "duration must be non-negative: 'nan s'"},
      {"infs", "duration must be non-negative: 'infs'"},
      {"1e400s", "duration must be non-negative: '1e400s'"},
      {"nan(1)s", "invalid seconds duration 'nan(1)s'"},
      {"0x10s", "invalid seconds duration '0x10s'"},
      {"+-1s", "invalid seconds duration '+-1s'"},
      {"-5", "invalid duration '-5' (examples: 500ms, 30s, 5m)"},
      {"1.5", "invalid duration '1.5' (examples: 500ms, 30s, 5m)"},
      {"18446744073709551616", "invalid duration '18446744073709551616' (examples: 500ms, 30s, 5m)"},
      {"   ", "duration must not be empty"},
      {"", "duration must not be empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(parse_duration_ms(c.text, false)), c.message) << c.text;
    EXPECT_EQ(error_of(parse_duration_ms(c.text, true)), c.message) << c.text;
  }
}

TEST(ForwardSpec, ReadsThreeAndFourPieceForms) {
  const struct {
    const char* text;
    ForwardSpec want;
  } cases[] = {
      {"8080:buildhost:80", {"127.0.0.1", 8080, "buildhost", 80}},
      {":8080:buildhost:80", {"127.0.0.1", 8080, "buildhost", 80}},
      {" 8080 : db : 5432 ", {"127.0.0.1", 8080, "db", 5432}},
      {"[::1]:8080:[2001:db8::1]:22", {"::1", 8080, "2001:db8::1", 22}},
      {"localhost:0:db:5432", {"127.0.0.1", 0, "db", 5432}},
      {"LocalHost:1:db:2", {"127.0.0.1", 1, "db", 2}},
      {"127.9.9.9:1:h:2", {"127.9.9.9", 1, "h", 2}},
      {"[0:0:0:0:0:0:0:1]:1:h:65535", {"::1", 1, "h", 65535}},
      {"1:10.0.0.5:+22", {"127.0.0.1", 1, "10.0.0.5", 22}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_forward_spec(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.want) << c.text;
  }
}

TEST(ForwardSpec, ChecksInOrderWithTheirMessages) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"  ", "empty -L port-forward specification"},
      {"8080:2001:db8::1:22",
       "invalid -L spec '8080:2001:db8::1:22'; expected [bind_ip:]<local_port>:<zivara_host>:<zivara_port>"},
      {"8080:db", "invalid -L spec '8080:db'; expected [bind_ip:]<local_port>:<zivara_host>:<zivara_port>"},
      {"0.0.0.0:8080:h:80",
       "INVALID_ARGUMENT: non-loopback bind_ip '0.0.0.0' in '0.0.0.0:8080:h:80' is forbidden; use a loopback "
       "address (127.0.0.1, ::1, or localhost)"},
      {"[::ffff:127.0.0.1]:1:h:2",
       "INVALID_ARGUMENT: non-loopback bind_ip '[::ffff:127.0.0.1]' in '[::ffff:127.0.0.1]:1:h:2' is forbidden; use "
       "a loopback address (127.0.0.1, ::1, or localhost)"},
      {"127.0.0.01:1:h:2", "invalid bind_ip '127.0.0.01' in '127.0.0.01:1:h:2'"},
      {"8080:h:22:", "invalid bind_ip '8080' in '8080:h:22:'"},
      {"8080:h:0", "zivara_port '0' must be 1..=65535 in -L spec '8080:h:0'"},
      {"8080:h:65536", "zivara_port '65536' must be 1..=65535 in -L spec '8080:h:65536'"},
      {"65536:h:80", "invalid local_port '65536' in -L spec '65536:h:80'"},
      {" x :h:80 ", "invalid local_port 'x ' in -L spec ' x :h:80 '"},
      {"[::1]: x :h:80", "invalid local_port ' x ' in -L spec '[::1]: x :h:80'"},
      {"8080: :80", "zivara_host must not be empty in -L spec '8080: :80'"},
      {"8080:[]:80", "zivara_host must not be empty in -L spec '8080:[]:80'"},
      {"x:[]:0", "invalid local_port 'x' in -L spec 'x:[]:0'"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_forward_spec(c.text)), c.message) << c.text;
}

TEST(LoopbackBindIp, CanonicalFormsAndRefusals) {
  const struct {
    const char* text;
    const char* result;
  } accepted[] = {
      {"", "127.0.0.1"},
      {"  ", "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {"LOCALHOST", "127.0.0.1"},
      {"127.0.0.2", "127.0.0.2"},
      {"127.255.1.0", "127.255.1.0"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::0001", "::1"},
      {" [::1] ", "::1"},
  };
  for (const auto& c : accepted)
    EXPECT_EQ(parse_loopback_bind_ip(c.text, "--bind-ip").value_or("<err>"), c.result) << c.text;
  const auto forbidden = [](std::string_view v) {
    return "INVALID_ARGUMENT: non-loopback bind_ip '" + std::string(v) +
           "' in '--bind-ip' is forbidden; use a loopback address (127.0.0.1, ::1, or localhost)";
  };
  for (const char* v : {"0.0.0.0", "::ffff:127.0.0.1", "10.0.0.1", "::", "128.0.0.1", "::2"})
    EXPECT_EQ(error_of(parse_loopback_bind_ip(v, "--bind-ip")), forbidden(v)) << v;
  for (const char* v : {"127.0.0.01", "127.1", "localhost.", "fe80::1%lo", "127.0.0.1:80", "[127.0.0.1", "1.2.3.4.5"})
    EXPECT_EQ(error_of(parse_loopback_bind_ip(v, "ctx")), "invalid bind_ip '" + std::string(v) + "' in 'ctx'") << v;
  EXPECT_EQ(error_of(parse_loopback_bind_ip(std::string_view("127.0.0.1\0x", 11), "ctx")),
            "invalid bind_ip '" + std::string("127.0.0.1\0x", 11) + "' in 'ctx'");
}

TEST(CopyEndpoint, RemotePrefixesAndLocalPaths) {
  const struct {
    const char* text;
    CopyEndpoint endpoint;
  } cases[] = {
      {"remote:/tmp/a", ZivaraPath{"/tmp/a"}}, {"zivara:/tmp/a", ZivaraPath{"/tmp/a"}},
      {"@remote:~/x", ZivaraPath{"~/x"}},      {"zivara:", ZivaraPath{"."}},
      {"@zivara:", ZivaraPath{"."}},           {"remote:", ZivaraPath{"."}},
      {"remote: x", ZivaraPath{" x"}},         {"Zivara:/x", LocalPath{"Zivara:/x"}},
      {"REMOTE:/x", LocalPath{"REMOTE:/x"}},   {"  ./file  ", LocalPath{"./file"}},
      {"C:\\x", LocalPath{"C:\\x"}},
  };
  for (const auto& c : cases) {
    const auto e = parse_copy_endpoint(c.text);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(*e, c.endpoint) << c.text;
  }
  EXPECT_EQ(error_of(parse_copy_endpoint("")), "copy path argument must not be empty");
  EXPECT_EQ(error_of(parse_copy_endpoint(" \t\u3000")), "copy path argument must not be empty");
}

}  // namespace wevi_cli::args::values_test
