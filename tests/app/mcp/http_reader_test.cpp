// The endpoint's request reader over memory (also one byte at a time), its header checks,
// and the port and token files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "app/mcp/gateway_files.hpp"
#include "app/mcp/http_endpoint.hpp"
#include "app/mcp/http_request.hpp"
#include "support/io_loop.hpp"
#include "support/temp_files.hpp"
#include "support/warn_lines.hpp"

namespace {

namespace am = wevi_zivara_app_lib::mcp;
namespace be = wevi_zivara_app_lib::mcp::embedded_cli::backend;
namespace fs = std::filesystem;
using wevi_test::WarnLines;

// The reader's outcome as text: "closed", "bad <code>", "large <message> <sid>", "io
// <message>", or "req <method> <path> body=<body> host=.. origin=.. bearer=.. sid=.. dup=..".
std::string outcome_of(const std::string& bytes, std::size_t step) {
  // The step reaches the source so that the same bytes can arrive in large pieces or one at a
  // time; the text returned below must not depend on it.
  am::MemoryByteSource source(bytes, step);
  const auto r = wevi_test::run_to_completion(am::read_mcp_http_request(source));
  if (!r) return "io " + r.error().message;
  // An absent value prints as "-" and an empty one as nothing, so the table can tell "sid=-" from
  // "sid=".
  auto opt = [](const std::optional<std::string>& v) { return v.value_or("-"); };
  // The last branch takes whichever alternative is left, so an outcome added to the variant needs
  // its own branch here unless it has the same fields as a request.
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, am::HttpClosed>)
          return "closed";
        else if constexpr (std::is_same_v<T, am::HttpBadRequest>)
          return "bad " + v.code;
        else if constexpr (std::is_same_v<T, am::HttpTooLarge>)
          return "large " + v.message + " " + opt(v.session_id);
        else
          return "req " + v.method + " " + v.path + " body=" + v.body + " host=" + opt(v.host) +
                 " origin=" + opt(v.origin) + " bearer=" + opt(v.bearer) + " sid=" + opt(v.session_id) +
                 " dup=" + (v.duplicate ? "1" : "0");
      },
      *r);
}

TEST(McpHttpReader, OutcomesOfTheEdgeCases) {
  // 65 short lines come to 575 bytes, far below the 16,384 byte head used further down, so it is
  // their number and not their size that gives HEADERS_TOO_LARGE.
  std::string headers65;
  for (int i = 0; i < 65; ++i) headers65 += "X-" + std::to_string(i) + ": v\r\n";
  // 512 * 1024 bytes, the largest body that is accepted. The cases go one past it in both
  // framings: Content-Length 524289, and chunk size 80001, which is hexadecimal for 524,289.
  const std::string big(524'288, 'x');
  // Rules that the table pins: a second Host sets dup and its value wins, while a second
  // Authorization does not set dup, and one that is not Bearer leaves the earlier token standing.
  // The scheme "BEARER" is not taken. Characters such as "!" are dropped from a session id, and an
  // id with nothing left counts as absent. A GET's body is not reported even with a
  // Content-Length. "+2" is a valid length, "-1" is not. Chunk extensions and trailers are
  // dropped, and input that ends right after the zero chunk's line still completes the request.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "closed"},
      {"\r\n", "bad EMPTY_REQUEST_LINE"},
      {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n",
       "req GET /healthz body= host=127.0.0.1:9 origin=- bearer=- sid=- dup=0"},
      {"GET\r\n\r\n", "req GET / body= host=- origin=- bearer=- sid=- dup=0"},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\nOrigin: https://x\r\n\r\n",
       "req GET / body= host=b origin=https://x bearer=- sid=- dup=1"},
      {"POST /mcp HTTP/1.1\r\nAuthorization: Bearer  tok \r\nAuthorization: Basic zz\r\nContent-Length: 2\r\n\r\n{}",
       "req POST /mcp body={} host=- origin=- bearer=tok sid=- dup=0"},
      {"GET / HTTP/1.1\r\nAuthorization: BEARER tok\r\n\r\n", "req GET / body= host=- origin=- bearer=- sid=- dup=0"},
      {"GET / HTTP/1.1\r\nMcp-Session-Id: abc!def\r\n\r\n",
       "req GET / body= host=- origin=- bearer=- sid=abcdef dup=0"},
      {"GET / HTTP/1.1\r\nMcp-Session-Id: !!!\r\n\r\n", "req GET / body= host=- origin=- bearer=- sid=- dup=0"},
      {"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "req GET / body= host=- origin=- bearer=- sid=- dup=0"},
      {"POST /mcp HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "bad INVALID_CONTENT_LENGTH"},
      {"POST /mcp HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", "bad INVALID_CONTENT_LENGTH"},
      {"POST /mcp HTTP/1.1\r\nContent-Length: +2\r\n\r\nab",
       "req POST /mcp body=ab host=- origin=- bearer=- sid=- dup=0"},
      {"POST /mcp HTTP/1.1\r\nMcp-Session-Id: s1\r\nContent-Length: 524289\r\n\r\n", "large request body > 512 KiB s1"},
      {"POST /mcp HTTP/1.1\r\nContent-Length: 524288\r\n\r\n" + big,
       "req POST /mcp body=" + big + " host=- origin=- bearer=- sid=- dup=0"},
      {"POST /mcp HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", "io HTTP body ended early"},
      {"POST /mcp HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
       "req POST /mcp body=hello host=- origin=- bearer=- sid=- dup=0"},
      {"POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "io invalid chunk size"},
      {"POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n80001\r\n", "large chunked request body > 512 KiB -"},
      {"POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n",
       "req POST /mcp body=abc host=- origin=- bearer=- sid=- dup=0"},
      {"GET / HTTP/1.1\r\n" + headers65 + "\r\n", "bad HEADERS_TOO_LARGE"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(17'000, 'a') + "\r\n\r\n", "io HTTP line exceeds maximum byte bound"},
      {"GET /" + std::string(5'000, 'a') + " HTTP/1.1\r\n\r\n", "io HTTP line exceeds maximum byte bound"},
      {"GET / HTTP/1.1\r\nX: \xff\r\n\r\n", "io invalid UTF-8 in HTTP line"},
  };
  for (const auto& [bytes, expected] : cases)
    for (const std::size_t step : {std::size_t{8192}, std::size_t{1}}) {
      // The cut at 80 characters keeps the 512 KiB body out of a failure's trace.
      SCOPED_TRACE(bytes.substr(0, 80) + " step " + std::to_string(step));
      // With a step of 1, line ends, chunk sizes and body are split at each byte, so a reader that
      // expects a whole line or chunk from one read fails here while passing at 8192.
      EXPECT_EQ(outcome_of(bytes, step), expected);
    }
  // 33 trailer lines are one too many.
  std::string trailers;
  for (int i = 0; i < 33; ++i) trailers += "T" + std::to_string(i) + ": v\r\n";
  // The zero chunk has already ended the body, yet the lines after it are still bounded. Too many
  // of them is an "io" error, whereas too many header lines is a "bad" outcome with a code.
  EXPECT_EQ(outcome_of("POST /mcp HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + trailers + "\r\n", 8192),
            "io too many chunked trailer lines");
  // A head of exactly 16,384 bytes whose blank line is still to come.
  const std::string line = "GET / HTTP/1.1\r\n";
  // The 5 is "X: " plus the line end. The request line has 16 bytes, so 16,384 - 16 - 5 = 16,363
  // letters make a header line of 16,368 bytes and a head of 16,384. That one line stays within
  // the line bound, or the outcome would be the "io" line error instead.
  const std::string filler = "X: " + std::string(0x4000 - line.size() - 5, 'a') + "\r\n";
  EXPECT_EQ(outcome_of(line + filler + "\r\n", 8192), "bad HEADERS_TOO_LARGE");
}

TEST(McpHttpReader, ReadsNothingBeyondItsBounds) {
  // A declared body over the limit: not one body byte is taken.
  const std::string head = "POST /mcp HTTP/1.1\r\nContent-Length: 524289\r\n\r\n";
  // One byte at a time, because a larger read could bring in body bytes together with the end of
  // the head and blur what consumed() shows.
  am::MemoryByteSource source(head + std::string(1000, 'x'), 1);
  // A body that is too large is a value of the result and not an error, so the result still tests
  // true.
  ASSERT_TRUE(wevi_test::run_to_completion(am::read_mcp_http_request(source)));
  EXPECT_EQ(source.consumed(), head.size());
}

TEST(McpHttpChecks, HostOriginAndToken) {
  // The port is required and must be the endpoint's own; surrounding spaces and letter case do not
  // matter. "localhost:175810" would pass a comparison of the beginning alone, and
  // "xlocalhost:17581" one of the end alone.
  const std::vector<std::pair<std::optional<std::string>, bool>> hosts = {
      {"127.0.0.1:17581", true},  {" LocalHost:17581 ", true}, {"localhost", false},          {"127.0.0.1", false},
      {"127.0.0.1:17582", false}, {"[::1]:17581", false},      {"evil.example:17581", false}, {"", false},
      {std::nullopt, false},      {"localhost:175810", false}, {"xlocalhost:17581", false}};
  for (const auto& [host, valid] : hosts)
    EXPECT_EQ(am::is_valid_mcp_host_header(host, 17581), valid) << host.value_or("(none)");
  // A missing Origin is allowed but an empty one is not. Apart from surrounding spaces the match
  // is exact: upper case or a trailing slash is refused, and so is another name under localhost.
  const std::vector<std::pair<std::optional<std::string>, bool>> origins = {{std::nullopt, true},
                                                                            {"wevi://localhost", true},
                                                                            {"http://wevi.localhost", true},
                                                                            {" https://wevi.localhost ", true},
                                                                            {"WEVI://localhost", false},
                                                                            {"http://evil.localhost", false},
                                                                            {"https://example.com", false},
                                                                            {"http://localhost", false},
                                                                            {"wevi://localhost/", false},
                                                                            {"", false}};
  for (const auto& [origin, allowed] : origins)
    EXPECT_EQ(am::is_allowed_mcp_origin_header(origin), allowed) << origin.value_or("(none)");
  const std::string token(64, 'a');
  EXPECT_TRUE(am::verify_mcp_token_constant_time(token, token));
  EXPECT_FALSE(am::verify_mcp_token_constant_time(std::string(64, 'A'), token)) << "case matters";
  // The last 63 of the 64 characters: a token that is too short fails even though what it has is
  // right.
  EXPECT_FALSE(am::verify_mcp_token_constant_time(token.substr(1), token));
  EXPECT_FALSE(am::verify_mcp_token_constant_time("", token));
}

TEST(McpGatewayFiles, TokenKeptOrReplaced) {
  const std::string digits64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The shortest length shown to be accepted; 31 digits are refused below. Upper case is kept as
  // it stands and not folded.
  const std::string upper32 = "0123456789ABCDEF0123456789ABCDEF";
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> kept;  // the token when the file is used
  };
  // The cases ending in "g" and "-" are 40 characters long, so they fail for the character and not
  // for the length. A line end after the digits is not part of the token.
  const std::vector<Case> cases = {
      {digits64 + "\n", digits64},
      {upper32, upper32},
      {std::string(31, 'a'), std::nullopt},
      {std::string(39, 'a') + "g", std::nullopt},
      {std::string(39, 'a') + "-", std::nullopt},
      {std::nullopt, std::nullopt},
      {"\xff" + std::string(40, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    // A new directory for each case, so that a token created for one is not found by the next.
    wevi_test::TempDir dir;
    const auto path = dir.path() / ".mcp_token";
    if (c.file) wevi_test::write_file(path, *c.file);
    const std::string token = be::read_or_create_mcp_token(dir.path());
    if (c.kept) {
      EXPECT_EQ(token, *c.kept);
      // Compared with the file's original text and not with the token: in the first case the file
      // must still hold its line end, which the token lacks.
      EXPECT_EQ(wevi_test::read_file(path), c.file) << "left untouched";
      continue;
    }
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The fixed digits fit two version 4 UUIDs written without hyphens, 32 digits each: the
    // version digit is at 12 and again at 32 + 12 = 44, and the variant digit at 16 is one of 8,
    // 9, a or b.
    EXPECT_EQ(token[12], '4');
    EXPECT_EQ(token[44], '4');
    EXPECT_NE(std::string("89ab").find(token[16]), std::string::npos);
    EXPECT_EQ(wevi_test::read_file(path), token) << "written without line end";
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The new token must itself pass the checks for a kept one; otherwise a second reader would
    // replace it and the two would disagree.
    EXPECT_EQ(be::read_or_create_mcp_token(dir.path()), token) << "the next read agrees";
  }
}

// Whatever stands at ".mcp_token" that is not a private file of ours gives no token: a
// WARN line says why and what clients do next, a new token file takes its place, and a
// link's target is neither read for the token nor changed.
TEST(McpGatewayFiles, ATokenFileThatIsNotARegularFileOfOursIsReplaced) {
  // A well-formed token, so a refusal can come from the kind or owner of the file but not from its
  // content.
  const std::string planted(64, 'b');
  struct Case {
    const char* name;
    std::function<void(const fs::path& token, const fs::path& outside)> make;
    const char* says;
  };
  // The fifo has no writer, so a plain blocking open for reading would hang the test instead of
  // failing it.
  const Case cases[] = {
      {"link to a world-readable token", [](auto& t, auto& o) { fs::create_symlink(o, t); }, "symbolic link"},
      {"fifo", [](auto& t, auto&) { ::mkfifo(t.c_str(), 0600); }, "not a regular file"},
      {"file of another user",
       [&](auto& t, auto&) { wevi_test::write_file(t, planted), (void)::chown(t.c_str(), 4242, 4242); },
       "owned by uid 4242"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root this case is passed over and the other two still run.
    if (std::string_view(c.says).starts_with("owned") && ::geteuid() != 0) continue;  // chown needs root
    wevi_test::TempDir dir;
    const auto path = dir.path() / ".mcp_token";
    const auto outside = dir.path() / "outside";
    wevi_test::write_file(outside, planted);
    ::chmod(outside.c_str(), 0644);
    c.make(path, outside);
    // Set up before the call whose warnings it is to collect.
    WarnLines warns;
    const std::string token = be::read_or_create_mcp_token(dir.path());
    EXPECT_NE(token, planted);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_TRUE(warns.any_with(c.says, "wevi mcp config --http")) << testing::PrintToString(warns.lines());
    struct stat st{};
    // lstat looks at the entry itself; stat would follow a link left in place and report the
    // outside file as regular.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Writing into the other user's file would leave its uid at 4242, so this shows that a new
    // file took its place.
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(wevi_test::read_file(path), token);
    EXPECT_EQ(wevi_test::read_file(outside), planted);
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(be::read_or_create_mcp_token(dir.path()), token) << "the next read agrees";
  }
}

TEST(McpGatewayFiles, PortFallsBackTo17581) {
  // 65536 is one more than a 16-bit port can hold and must fall back, not wrap to 0. Surrounding
  // white space and a plus sign are accepted, so " +4000\n" gives 4000.
  const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases = {
      {"17582", 17582}, {" +4000\n", 4000}, {"0", 17581},          {"abc", 17581},
      {"65536", 17581}, {"-5", 17581},      {std::nullopt, 17581}, {"", 17581}};
  for (const auto& [file, port] : cases) {
    wevi_test::TempDir dir;
    if (file) wevi_test::write_file(dir.path() / ".mcp_port", *file);
    EXPECT_EQ(be::read_mcp_port(dir.path()), port) << file.value_or("(no file)");
  }
}

}  // namespace
