// Index of a package's compiled resource table ("resources.arsc"): for each
// resource id, the simple values (texts and references) of all its
// configurations with their language and density. It answers the label and
// icon questions of the package inspection; type and key names, bags and
// other value types are not kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apk/arsc/table_bytes.hpp"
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

// The index keeps the table's bytes (in memory, or where they lie in the
// package file) and, for each type chunk, where it lies and which
// configuration it holds; an id's candidates are read from the chunks of its
// type when asked for, and texts are decoded only when a resolution needs
// them. Opening a table thus walks chunk headers only (and the entries of
// the ids it is told to gather). Move-only; queries
// read through one window, so one thread at a time.
class ArscIndex {
 public:
  ArscIndex();
  ~ArscIndex();
  ArscIndex(ArscIndex&&) noexcept;
  ArscIndex& operator=(ArscIndex&&) noexcept;

  // Never fails: a buffer that is not a resource table gives an empty index,
  // and malformed chunks end the walk or are skipped. The first form copies
  // the bytes, the second keeps them. The candidates of the ids in `gather`
  // are read during the walk, while their chunks are at hand, and kept:
  // asking for them later reads nothing more (other ids are read when asked).
  static ArscIndex parse(Bytes table, std::span<const uint32_t> gather = {});
  static ArscIndex parse(ByteBuffer&& table, std::span<const uint32_t> gather = {});
  // The table stored as `size` bytes from `offset` of a file, read as the
  // walk and the queries need (the file stays open with the index). The same
  // answers as parse() of those bytes; a file that cannot be opened, or is
  // cut short later, reads as a table that ends there. Given a pass through
  // the same file, the walk takes the bytes from the pass as it goes by them.
  static ArscIndex open_file_range(const std::filesystem::path& path, uint64_t offset, size_t size,
                                   std::span<const uint32_t> gather = {}, FilePass* pass = nullptr);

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
  struct Pool;
  friend class TableReader;
  using Gathered = std::pair<uint32_t, std::vector<CandidateValue>>;
  static ArscIndex walk(TableBytes table, std::span<const uint32_t> gather, FilePass* pass = nullptr);
  mutable TableBytes table_;
  std::vector<Pool> pools_;
  std::vector<TypeChunk> types_;
  std::vector<Gathered> gathered_;  // the gathered ids, with their candidates
};

}  // namespace wevi_apk::arsc
