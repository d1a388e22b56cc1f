// Scrubbing of personal data out of diagnostic text.
//
// The local form runs over every message before it is stored; the upload form
// runs over log text that leaves the machine. Both are pure, run on any thread
// and take time linear in the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wevi_proto::diag {

// In order: CR and LF each become a space; the user-name segment after a
// home-directory prefix ("/Users/", "/home/", "C:\Users\", ...) becomes
// "<USER>"; the value after a secret marker ("Bearer ", "access_token=",
// "token=", "pin=", "password=", ..., in any letter case, the JSON forms
// "\"token\":\"...\"" and "\"token\":123", and the spellings of
// secret_value_start) becomes "<REDACTED>"; e-mail
// addresses become "<EMAIL>".
std::string scrub_diagnostic_local_text(std::string_view text);

// The secret-value step of the local form alone: the value after each secret
// marker, in any letter case and in the JSON forms, becomes "<REDACTED>";
// everything else, line breaks included, stays. The crash guard runs it over
// crash texts.
std::string scrub_secret_values(std::string_view text);

// Whether a secret marker may occur in the text: false when none of the words
// every marker's name holds ("bearer ", "token", "pin", "pass", "secret", in
// any letter case) occurs, and scrub_secret_values would change nothing.
bool may_name_a_secret(std::string_view text);

// The rule both this scrubber and the security audit's use to tell a secret's value:
// in `lower` (a text with ASCII letters lower-cased), a secret word ends at `after`.
// Its value starts after an optional closing quote, optional blanks, and ':' with the
// blanks after it, or '=' or the URL-encoded "%3d" ("pin: 1234", "token =x", "pin%3D12");
// or after a single blank when the next word looks like a value: it holds a digit or
// is at least 16 characters long ("pin 1234", but not "pin mismatch"). Returns where
// the value starts, or npos. Looks at a bounded stretch past the blanks, so a caller
// that walks the occurrences of a word stays linear in the text.
std::size_t secret_value_start(std::string_view lower, std::size_t after);

// The word rules both this scrubber and the crash reports' use: the punctuation
// that may stand around a word ('"', '\'', brackets, ',', ';', '<', '>'), and an
// e-mail address (exactly one '@', something before it, a dotted domain after it
// that does not begin with '.').
bool is_edge_punctuation(char c);
bool is_email_address(std::string_view candidate);

// Line by line (every "\n" is kept): the local form, then every IPv4 address
// other than 0.0.0.0 and 127.0.0.1 keeps its first two groups and ends in
// ".*.*".
std::string scrub_diagnostic_upload_text(std::string_view text);

}  // namespace wevi_proto::diag
