// SHA-256 digests of texts, and the short account hint derived from one.
#pragma once

#include <string>
#include <string_view>

namespace wevi_proto::cloud {

// SHA-256 of the text's bytes exactly as given (no trimming), as 64
// lower-case hex digits.
std::string sha256_hex_str(std::string_view text);

// The first 8 bytes of the SHA-256 of the user id's bytes (not trimmed), as
// 16 lower-case hex digits. A host puts it in its LAN beacon and a controller
// derives its own the same way, so equal user ids give equal hints without
// the id itself going on the network.
std::string account_hint_for_user(std::string_view user_id);

}  // namespace wevi_proto::cloud
