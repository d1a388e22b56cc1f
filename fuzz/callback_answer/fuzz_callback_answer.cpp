// What an OAuth listener on the remote target sends back to the redirect it was
// handed, any bytes: the caller gets valid UTF-8, the bytes themselves when they
// are valid, the fixed answer when there were none, and never more than the
// limit's worth (the cut at the limit is a unit test's: an input that long would
// cost each run far more than the others).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"
#include "zivara/tunnel/oauth_bridge.hpp"

namespace fuzz_callback_answer {

using namespace wevi_zivara::tunnel;
namespace unicode = wevi_proto::unicode;

WEVI_FUZZ_TARGET(fuzz_callback_answer)(const std::uint8_t* data, std::size_t size) {
  const std::string gathered(reinterpret_cast<const char*>(data), size);
  const std::string kept = gathered.substr(0, kCallbackAnswerLimit);
  const std::string answer = callback_answer_text(gathered);
  if (!unicode::is_valid_utf8(answer)) std::abort();
  if (gathered.empty()) {
    if (answer != kCallbackSentAnswer) std::abort();
    return 0;
  }
  if (unicode::is_valid_utf8(kept) ? answer != kept : answer.find("\xEF\xBF\xBD") == std::string::npos) std::abort();
  // Each byte kept gives at most one replacement character (3 bytes).
  if (answer.size() > 3 * kept.size()) std::abort();
  return 0;
}

}  // namespace fuzz_callback_answer
