/*
 * Parses one HTTP request from a byte source into a variant of outcomes. read_mcp_http_request
 * takes the head line by line through read_bounded_http_line, keeps the headers it knows and then,
 * for POST alone, reads the body by length or by chunks. The readers look at bytes with fill, copy
 * what they need and then consume just that much, so what follows stays in the source. Stream
 * failures and broken framing come back as errors, while refusals with a code or message of their
 * own are ordinary values.
 */
#include "app/mcp/http_request.hpp"

#include <algorithm>
#include <charconv>

#include "proto/unicode/utf8.hpp"

namespace wevi_zivara_app_lib::mcp {

namespace {

namespace rt = wevi_zivara::rt;
namespace uni = wevi_proto::unicode;

// Folds only A to Z, independent of the locale. Sizes are compared first because std::equal reads
// as many characters of `b` as `a` has.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// An unsigned 64-bit number in `base`, one leading "+" allowed.
std::optional<std::uint64_t> parse_http_number(std::string_view text, int base) {
  // std::from_chars does not take a plus sign itself, so it is stripped here. In base 16 "+1a"
  // gives 26; "-1" fails, and so does "12x" in base 10, where parsing stops before the end.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_blank_http_line(std::string_view line) { return line == "\n" || line == "\r\n"; }

// Whitespace runs split the request line.
std::vector<std::string_view> split_http_words(std::string_view line) {
  // The words are views into `line`, which must outlive them. "POST  /mcp HTTP/1.1" with its CRLF
  // gives three words, as the line end counts as whitespace.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// Filters rather than rejects: "ab c!1" becomes "abc1". As the id is echoed in a response header,
// this also keeps line breaks out of it. The limit counts kept characters.
std::optional<std::string> kept_session_id(std::string_view value) {
  std::string id;
  for (const char c : value) {
    if (id.size() == kHttpSessionIdLimit) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      id.push_back(c);
  }
  if (id.empty()) return std::nullopt;
  return id;
}

// Exactly `n` bytes onto `out`; an early end is an error.
asio::awaitable<rt::IoResult<void>> read_exact_http(HttpByteSource& r, std::size_t n, std::string& out) {
  while (n > 0) {
    auto avail = co_await r.fill();
    if (!avail) co_return std::unexpected(avail.error());
    if (avail->empty()) co_return rt::io_fail(rt::IoErrorKind::unexpected_eof, "HTTP body ended early");
    // Takes no more than is still owed, so bytes after the body are left unread.
    const std::size_t k = std::min(n, avail->size());
    out.append(reinterpret_cast<const char*>(avail->data()), k);
    r.consume(k);
    n -= k;
  }
  co_return rt::IoResult<void>{};
}

}  // namespace

asio::awaitable<rt::IoResult<std::span<const std::uint8_t>>> MemoryByteSource::fill() {
  // The step is at least 1, so an empty span arises only when the bytes are used up, which is how
  // readers recognise the end.
  const std::size_t n = std::min(step_, bytes_.size() - pos_);
  co_return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes_.data()) + pos_, n);
}

asio::awaitable<rt::IoResult<std::optional<std::string>>> read_bounded_http_line(HttpByteSource& r, std::size_t max) {
  std::string line;
  for (;;) {
    auto avail = co_await r.fill();
    if (!avail) co_return std::unexpected(avail.error());
    if (avail->empty()) break;
    const auto lf = std::find(avail->begin(), avail->end(), std::uint8_t('\n'));
    const std::size_t k = lf == avail->end() ? avail->size() : static_cast<std::size_t>(lf - avail->begin()) + 1;
    // Never more than max + 1 bytes.
    const std::size_t take = std::min(k, max + 1 - line.size());
    // With `max` 4 and "abcdef" plus a line feed, 5 bytes are taken and the check below fails. A
    // line may thus hold `max` bytes including its line feed, and the subtraction above cannot
    // wrap because a longer line never gets another round.
    line.append(reinterpret_cast<const char*>(avail->data()), take);
    r.consume(take);
    if (line.size() > max) co_return rt::io_fail(rt::IoErrorKind::invalid_data, "HTTP line exceeds maximum byte bound");
    if (lf != avail->end() && take == k) break;
  }
  if (line.empty()) co_return std::nullopt;
  // Checked on the finished line, because one fill may end in the middle of a multi-byte
  // character.
  if (!uni::is_valid_utf8(line)) co_return rt::io_fail(rt::IoErrorKind::invalid_data, "invalid UTF-8 in HTTP line");
  co_return line;
}

asio::awaitable<rt::IoResult<std::variant<std::string, HttpTooLarge>>> read_chunked_http_body(HttpByteSource& r,
                                                                                              std::size_t limit) {
  std::string body;
  for (;;) {
    auto line = co_await read_bounded_http_line(r, kHttpChunkLineLimit);
    if (!line) co_return std::unexpected(line.error());
    if (!*line) break;
    std::string_view size_text = **line;
    // Cuts off chunk extensions: "1A;x=y" leaves "1A", a chunk of 26 bytes.
    size_text = uni::trim_white_space(size_text.substr(0, size_text.find(';')));
    if (size_text.empty()) continue;
    const auto size = parse_http_number(size_text, 16);
    if (!size) co_return rt::io_fail(rt::IoErrorKind::invalid_data, "invalid chunk size");
    // The zero chunk ends the data; trailer lines are read and dropped up to the blank line.
    if (*size == 0) {
      for (std::size_t trailers = 0;; ++trailers) {
        auto trailer = co_await read_bounded_http_line(r, kHttpChunkLineLimit);
        if (!trailer) co_return std::unexpected(trailer.error());
        if (!*trailer || is_blank_http_line(**trailer)) break;
        // Tested after the blank line check, so 32 trailers followed by a blank line pass and a
        // 33rd trailer fails.
        if (trailers == kHttpTrailerLineCount)
          co_return rt::io_fail(rt::IoErrorKind::invalid_data, "too many chunked trailer lines");
      }
      break;
    }
    // Subtracting cannot wrap, since the body never exceeds the limit, whereas adding a huge chunk
    // size to it could. A chunk that does not fit is refused before its data is read.
    if (*size > limit - body.size()) co_return HttpTooLarge{"chunked request body > 512 KiB", std::nullopt};
    if (auto data = co_await read_exact_http(r, static_cast<std::size_t>(*size), body); !data)
      co_return std::unexpected(data.error());
    if (auto end = co_await read_bounded_http_line(r, kHttpChunkLineLimit); !end)
      co_return std::unexpected(end.error());
  }
  co_return body;
}

asio::awaitable<rt::IoResult<ParsedHttpIncoming>> read_mcp_http_request(HttpByteSource& r) {
  auto first = co_await read_bounded_http_line(r, kHttpRequestLineLimit);
  if (!first) co_return std::unexpected(first.error());
  if (!*first) co_return HttpClosed{};
  const auto words = split_http_words(**first);
  if (words.empty()) co_return HttpBadRequest{"EMPTY_REQUEST_LINE"};
  HttpRequest req;
  req.method = words[0];
  req.path = words.size() > 1 ? std::string(words[1]) : "/";
  // The request line counts towards the head limit too.
  std::size_t used = (*first)->size(), lines = 0;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  for (;;) {
    // Ensures that the remaining allowance passed to the line reader is above zero and does not
    // wrap.
    if (used >= kHttpHeadLimit) co_return HttpBadRequest{"HEADERS_TOO_LARGE"};
    auto line = co_await read_bounded_http_line(r, kHttpHeadLimit - used);
    if (!line) co_return std::unexpected(line.error());
    if (!*line || is_blank_http_line(**line)) break;
    used += (*line)->size();
    // The 65th header line is refused; lines without a colon count as well, although they are
    // skipped below.
    if (++lines > kHttpHeaderLineCount || used > kHttpHeadLimit) co_return HttpBadRequest{"HEADERS_TOO_LARGE"};
    const std::string_view text = **line;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = uni::trim_white_space(text.substr(0, colon));
    // Splits at the first colon only, so "Host: localhost:17581" keeps its port.
    const std::string_view value = uni::trim_white_space(text.substr(colon + 1));
    if (ascii_iequal(name, "host")) {
      // Noted before the value is overwritten; the endpoint refuses such a request whichever value
      // was kept.
      req.duplicate |= req.host.has_value();
      req.host = std::string(value);
    } else if (ascii_iequal(name, "origin")) {
      req.duplicate |= req.origin.has_value();
      req.origin = std::string(value);
    } else if (ascii_iequal(name, "authorization")) {
      // The value is already trimmed, so "Bearer" with no token after it does not match and leaves
      // the bearer unset.
      if (value.size() >= 7 && (value.starts_with("Bearer ") || value.starts_with("bearer ")))
        req.bearer = std::string(uni::trim_white_space(value.substr(7)));
    } else if (ascii_iequal(name, "mcp-session-id")) {
      if (auto id = kept_session_id(value)) req.session_id = std::move(id);
    } else if (ascii_iequal(name, "content-length")) {
      content_length = parse_http_number(value, 10);
      // Text such as "-1" or "abc" is refused at once rather than treated as a missing length.
      if (!content_length) co_return HttpBadRequest{"INVALID_CONTENT_LENGTH"};
    } else if (ascii_iequal(name, "transfer-encoding")) {
      std::string lower(value);
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      chunked |= lower.find("chunked") != std::string::npos;
    }
  }
  // Other methods return with an empty body, and whatever follows the head stays unread.
  if (req.method != "POST") co_return req;
  // Chunked framing takes precedence over a Content-Length, as HTTP/1.1 requires.
  if (chunked) {
    auto body = co_await read_chunked_http_body(r, kHttpBodyLimit);
    if (!body) co_return std::unexpected(body.error());
    if (auto* too_large = std::get_if<HttpTooLarge>(&*body)) {
      // The chunk reader does not see the headers, so the id for the reply is added here.
      too_large->session_id = req.session_id;
      co_return std::move(*too_large);
    }
    req.body = std::move(std::get<std::string>(*body));
    co_return req;
  }
  // Refused before any body byte is read; exactly 524288 bytes still pass, and a missing length
  // counts as an empty body.
  if (content_length.value_or(0) > kHttpBodyLimit) co_return HttpTooLarge{"request body > 512 KiB", req.session_id};
  if (auto body = co_await read_exact_http(r, static_cast<std::size_t>(content_length.value_or(0)), req.body); !body)
    co_return std::unexpected(body.error());
  co_return req;
}

}  // namespace wevi_zivara_app_lib::mcp
