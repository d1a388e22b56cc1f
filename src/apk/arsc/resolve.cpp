// Resolving labels and icon paths through the index.
#include "apk/arsc/arsc.hpp"
#include "apk/base/text.hpp"

namespace wevi_apk::arsc {
namespace {

// Each lookup reads one id's candidates, so a text must turn up by the sixth id, after five
// references at most. The limit also ends longer cycles such as A to B to A.
constexpr int kMaxLookups = 6;
constexpr int kMaxLabelLookups = 4;

// The first candidate with the highest score, skipping those whose score is
// none; nullptr when no candidate counts.
template <class Score>
const CandidateValue* best(const std::vector<CandidateValue>& list, Score&& score) {
  const CandidateValue* winner = nullptr;
  // Starting below zero lets a score of 0 (a nodpi configuration) still win. The strict comparison
  // keeps the earliest candidate in table order on a tie.
  int64_t top = -1;
  for (const auto& c : list) {
    std::optional<int64_t> s = score(c);
    if (s && *s > top) {
      top = *s;
      winner = &c;
    }
  }
  return winner;
}

// Follows winning references until a text wins, at most kMaxLookups lookups.
template <class Score>
std::optional<CandidateValue> resolve_chain(const ArscIndex& index, uint32_t id, Score&& score) {
  for (int lookup = 0; lookup < kMaxLookups; ++lookup) {
    // The list needs a name because winner points into it; the result is copied out before the
    // list goes.
    const std::vector<CandidateValue> list = index.candidates(id);
    const CandidateValue* winner = best(list, score);
    if (!winner) return std::nullopt;
    if (winner->kind == CandidateValue::Kind::Str) return *winner;
    // Zero names no resource, and a reference to itself would only repeat this lookup.
    if (winner->ref == 0 || winner->ref == id) return std::nullopt;
    id = winner->ref;
  }
  return std::nullopt;
}

// Only s is lowered, so the suffix must be given in lower case.
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

}  // namespace

std::optional<std::string> ArscIndex::resolve_string(uint32_t id, std::optional<std::string_view> preferred) const {
  std::string want;
  if (preferred) {
    std::string_view p = *preferred;
    // "zh-CN" becomes "zh"; a tag without a separator is taken whole, and an empty one leaves want
    // empty, so no language gets the top bonus.
    want = ascii_lower(p.substr(0, p.find_first_of("_-")));
  }
  auto winner = resolve_chain(*this, id, [&](const CandidateValue& c) -> std::optional<int64_t> {
    // Density adds at most 1000, so language decides first: with "de" wanted, a German text at 160
    // scores 10160 and beats a default one at 640 with 5640. References compete under the same
    // scores.
    int64_t s = c.density;
    if (!want.empty() && want == c.locale)
      s += 10000;
    else if (c.locale.empty())
      s += 5000;
    else if (c.locale == "en")
      s += 3000;
    else if (c.locale == "zh")
      s += 2000;
    return s;
  });
  if (!winner) return std::nullopt;
  std::string s = text(*winner);
  // An empty winning text ends the search; the runner-up is not tried.
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> ArscIndex::resolve_best_icon_path(uint32_t id) const {
  auto winner = resolve_chain(*this, id, [&](const CandidateValue& c) -> std::optional<int64_t> {
    // A reference scores its bare density, so usable paths normally come first: an XML path at 160
    // scores 1160 against 640 for a reference at 640. XML stops at 2000, far below any bitmap.
    if (c.kind == CandidateValue::Kind::Ref) return c.density;
    std::string path = text(c);
    if (path.size() <= 3) return std::nullopt;
    if (ends_with_ascii_ci(path, ".png") || ends_with_ascii_ci(path, ".webp")) return int64_t{c.density} + 100000;
    if (ends_with_ascii_ci(path, ".xml")) return int64_t{c.density} + 1000;
    return std::nullopt;
  });
  if (!winner) return std::nullopt;
  return text(*winner);
}

std::map<std::string, std::string> ArscIndex::resolve_localized_labels(uint32_t id) const {
  std::map<std::string, std::string> labels;
  for (int lookup = 0; lookup < kMaxLabelLookups; ++lookup) {
    std::optional<uint32_t> next;
    for (const auto& c : candidates(id)) {
      if (c.kind == CandidateValue::Kind::Str) {
        std::string key = c.locale.empty() ? "default" : c.locale;
        if (labels.contains(key)) continue;
        std::string label = text(c);
        // A blank text leaves its language free, so a later configuration can still fill it.
        if (has_non_blank(label)) labels.emplace(std::move(key), std::move(label));
      } else if (c.ref != 0 && c.ref != id) {
        // The last usable reference of the list is kept, whatever its language or density.
        next = c.ref;
      }
    }
    // References are followed only when this id gave no label at all, so labels of different ids
    // are never mixed.
    if (!labels.empty() || !next) break;
    id = *next;
  }
  return labels;
}

}  // namespace wevi_apk::arsc
