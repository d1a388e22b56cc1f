// Removal of personal data from every crash text (breadcrumbs, panic
// messages, locations, stack traces, component failures, uploads).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wevi_proto::crash {

// Bytes that are not UTF-8 become U+FFFD, then, in order:
// 1. the user segment after "/Users/", "/home/", "C:\Users\", "c:\Users\",
//    "C:/Users/" or "c:/Users/" becomes "<USER>";
// 2. the value after "Bearer " or "bearer " becomes "<REDACTED>";
// 3. line by line, each word between single spaces: an e-mail address
//    becomes "<EMAIL>", else a dotted IPv4 address (other than 0.0.0.0 and
//    127.0.0.1, a ":port" after it kept) becomes "<IPV4>";
// 4. the value after each secret marker of the diagnostic scrubber
//    ("access_token=", "token=", "pin=", "password=", "secret=", ..., in any
//    letter case and JSON forms such as "pin":"482913") becomes "<REDACTED>"
//    (this pass also runs once before step 3, so that scrubbing again finds
//    nothing new).
// Line feeds and runs of spaces survive; the text is never cut. Linear in
// the text; scrubbing twice gives what scrubbing once gave.
std::string scrub_crash_text(std::string_view text);

// The first `chars` characters (Unicode scalar values) of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t chars);
// The scrubbed text's first `chars` characters.
std::string scrub_and_cut(std::string_view text, std::size_t chars);

}  // namespace wevi_proto::crash
