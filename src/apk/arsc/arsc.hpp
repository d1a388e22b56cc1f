// Index of a package's compiled resource table ("resources.arsc"): for each
// resource id, the simple values (texts and references) of all its
// configurations with their language and density. It answers the label and
// icon questions of the package inspection; type and key names, bags and
// other value types are not kept.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apk/axml/axml.hpp"
#include "apk/base/bytes.hpp"

namespace wevi_apk::arsc {

struct CandidateValue {
  enum class Kind { Str, Ref };
  // Lower-case language ("", two letters, or three for a packed language).
  std::string locale;
  Kind kind = Kind::Str;
  uint32_t ref = 0;        // Ref: the referenced resource id
  uint32_t str_index = 0;  // Str: index in its value pool (ArscIndex::text)
  uint32_t pool = 0;       // Str: which value pool of the table
  uint32_t density = 160;  // density score of the configuration
};

// The index keeps the table bytes and, for each type chunk, where it lies
// and which configuration it holds; an id's candidates are read from the
// chunks of its type when asked for, and texts are decoded only when a
// resolution needs them. Opening a table thus walks chunk headers only.
// Move-only.
class ArscIndex {
 public:
  ArscIndex();
  ~ArscIndex();
  ArscIndex(ArscIndex&&) noexcept;
  ArscIndex& operator=(ArscIndex&&) noexcept;

  // Never fails: a buffer that is not a resource table gives an empty index,
  // and malformed chunks end the walk or are skipped. The first form copies
  // the bytes, the second keeps them.
  static ArscIndex parse(Bytes table);
  static ArscIndex parse(ByteBuffer&& table);

  // Best text for a preferred locale ("zh-CN", "en", ...; none or "" for no
  // preference), following references at most 6 lookups deep.
  std::optional<std::string> resolve_string(uint32_t id, std::optional<std::string_view> preferred_locale) const;
  // Best icon file path inside the package: any bitmap beats any XML
  // drawable, then the highest density wins.
  std::optional<std::string> resolve_best_icon_path(uint32_t id) const;
  // Every language's label; key "default" for the configuration without one.
  std::map<std::string, std::string> resolve_localized_labels(uint32_t id) const;

  // Candidates of one id in table order; empty when absent.
  std::vector<CandidateValue> candidates(uint32_t id) const;
  // The text of a Str candidate.
  std::string text(const CandidateValue& c) const;
  // Number of ids with at least one candidate (reads every type chunk).
  size_t size() const;

 private:
  struct TypeChunk;
  friend class TableReader;
  ByteBuffer table_;
  std::vector<axml::StringPoolView> pools_;  // views into table_
  std::vector<TypeChunk> types_;
};

}  // namespace wevi_apk::arsc
