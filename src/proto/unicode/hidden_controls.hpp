// Characters that change how the text around them is shown without being seen
// themselves, and names from other machines made safe to show with them gone.
#pragma once

#include <string>
#include <string_view>

namespace wevi_proto::unicode {

// C0 and C1 controls, DEL, the Arabic letter mark, the left-to-right and
// right-to-left marks, the embeddings and overrides U+202A..U+202E and the
// isolates U+2066..U+2069.
bool is_hidden_control(char32_t c);

// Invalid UTF-8 repaired (U+FFFD) and every hidden control dropped: a name
// another machine chose can then neither reverse nor hide the text shown after
// it (a host name ending in U+202E "txt.exe" would read "exe.txt").
std::string without_hidden_controls(std::string_view text);

}  // namespace wevi_proto::unicode
