// Scrubbing of personal data out of diagnostic text.
//
// The local form runs over every message before it is stored; the upload form
// runs over log text that leaves the machine. Both are pure, run on any thread
// and take time linear in the text.
#pragma once

#include <string>
#include <string_view>

namespace wevi_proto::diag {

// In order: CR and LF each become a space; the user-name segment after a
// home-directory prefix ("/Users/", "/home/", "C:\Users\", ...) becomes
// "<USER>"; the value after a secret marker ("Bearer ", "access_token=",
// "token=", "pin=", "password=", ..., in any letter case, and the JSON forms
// "\"token\":\"...\"" and "\"token\":123") becomes "<REDACTED>"; e-mail
// addresses become "<EMAIL>".
std::string scrub_diagnostic_local_text(std::string_view text);

// Line by line (every "\n" is kept): the local form, then every IPv4 address
// other than 0.0.0.0 and 127.0.0.1 keeps its first two groups and ends in
// ".*.*".
std::string scrub_diagnostic_upload_text(std::string_view text);

}  // namespace wevi_proto::diag
