// The codecs of every record, driven by its field table (see record.hpp).
#include "proto/json/record.hpp"

#include <algorithm>

namespace wevi_proto::json {

// Sorts field indices rather than fields, so declaration order survives beside key order. Keys
// "c", "a", "b" give by_key {1, 2, 0} and its inverse, rank {2, 0, 1}.
RecordTable make_record_table(std::string_view name, Positional positional, std::vector<FieldInfo> fields) {
  std::vector<std::size_t> by_key(fields.size());
  for (std::size_t i = 0; i < by_key.size(); ++i) by_key[i] = i;
  std::sort(by_key.begin(), by_key.end(), [&](std::size_t a, std::size_t b) { return fields[a].key < fields[b].key; });
  std::vector<std::size_t> rank(fields.size());
  for (std::size_t k = 0; k < by_key.size(); ++k) rank[by_key[k]] = k;
  std::string expecting = "struct " + std::string(name);
  std::vector<std::string> heads(fields.size());
  for (std::size_t i = 0; i < heads.size(); ++i) {
    heads[i] = ",";
    Writer w(heads[i]);
    w.key(fields[i].key);
  }
  // Moving the fields comes last because the sort, the ranks and the heads all read their keys.
  return {
      name, positional, std::move(fields), std::move(expecting), std::move(by_key), std::move(rank), std::move(heads)};
}

namespace detail {
namespace {

// A field without a fallback gets its type's empty value, so whatever the record held before is
// overwritten.
void assign_fallback(const FieldInfo& f, void* rec) { f.codec->assign(f.in(rec), f.fallback.get()); }

// The index of the field named `key`, or the number of fields. Members
// mostly come in key order (the value form, which replies and numbered
// requests carry): the field after the one found last is tried first.
std::size_t find_field(const RecordTable& table, std::string_view key, std::size_t& next) {
  const auto& fields = table.fields;
  // `next` is a place in by_key, not a field index. An unknown key leaves it unchanged, so the
  // guess still holds for the following member.
  if (next < fields.size() && fields[table.by_key[next]].key == key) return table.by_key[next++];
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key == key) {
      next = table.rank[i] + 1;
      return i;
    }
  return fields.size();
}

bool read_object(Reader& r, void* rec, const RecordTable& table) {
  if (!r.begin_object()) return false;
  // One bit per field index, which is why a table may hold at most 64 fields.
  std::uint64_t seen = 0;
  bool first = true;
  std::string_view key;
  std::size_t next = 0;
  for (;;) {
    std::size_t i;
    // The member after the one found last, written as the value form writes
    // it, is taken without reading its key.
    if (next < table.fields.size() && r.take_written_key(table.heads[table.by_key[next]], first)) {
      i = table.by_key[next++];
      // take_written_key does not set `key`, and the duplicate fault below needs it.
      key = table.fields[i].key;
    } else {
      const Reader::Step step = r.next_key(first, key);
      if (step == Reader::Step::Fault) return false;
      if (step == Reader::Step::End) break;
      i = find_field(table, key, next);
    }
    bool ok;
    if (i == table.fields.size()) {
      ok = r.skip_value();
    } else {
      const std::uint64_t bit = std::uint64_t{1} << i;
      const FieldInfo& f = table.fields[i];
      // The quick match can hit a repeated key too. With fields a and b, the members b, a, b set
      // `next` to 2, then 1, so the last b is taken by its head with its bit already set.
      ok = (seen & bit) ? r.duplicate_field(key) : f.codec->read(r, f.in(rec));
      seen |= bit;
    }
    if (!ok) return false;
  }
  // Runs only after the closing brace. On failure the record keeps the members already read.
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    const FieldInfo& f = table.fields[i];
    if (seen & (std::uint64_t{1} << i)) continue;
    if (f.presence == Presence::Required) return r.missing_field(f.key);
    assign_fallback(f, rec);
  }
  return true;
}

void write_member(Writer& w, const void* rec, const RecordTable& table, std::size_t i) {
  const FieldInfo& f = table.fields[i];
  const void* m = f.in(rec);
  if (f.emit != Emit::Always && f.codec->omitted(m, f.emit)) return;
  w.head(table.heads[i]);
  f.codec->write(w, m);
}

}  // namespace

bool read_positional_rest(Reader& r, void* rec, const RecordTable& table, bool& first, std::size_t taken) {
  const std::size_t count = table.fields.size();
  bool ended = false;
  std::size_t found = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const FieldInfo& f = table.fields[i];
    if (!ended) {
      const Reader::Step step = r.next_element(first);
      if (step == Reader::Step::Fault) return false;
      if (step == Reader::Step::Item) {
        ++found;
        if (!f.codec->read(r, f.in(rec))) return false;
        continue;
      }
      ended = true;
    }
    // Only Presence::Default may be left off here: an Optional member missing from the array
    // fails, though the object form accepts its absence.
    if (f.presence != Presence::Default) {
      // The two counts differ once a default was filled in. For required, defaulted, required and
      // the text [1], `found` is 1 while `i` is 2.
      const std::size_t n = table.positional == Positional::YesFieldIndex ? i : found;
      if (!r.fail_here("invalid length " + std::to_string(n) + ", expected " + table.expecting + " with " +
                       std::to_string(count) + (count == 1 ? " element" : " elements")))
        return false;
      break;
    }
    assign_fallback(f, rec);
  }
  // If `ended` is set, next_element has already consumed the bracket. Otherwise every field got an
  // element and the array is still open.
  return ended || r.end_array_early(taken + found);
}

// `positional` decides only whether an array is accepted; the number in a short array's fault
// still follows table.positional.
bool read_record_as(Reader& r, void* rec, const RecordTable& table, std::string_view expecting, Positional positional) {
  const int c = r.peek();
  if (c == '{') return read_object(r, rec, table);
  if (c == '[' && positional != Positional::No) {
    if (!r.begin_array()) return false;
    bool first = true;
    return read_positional_rest(r, rec, table, first, 0);
  }
  return r.invalid_type(expecting);
}

void write_record(Writer& w, const void* rec, const RecordTable& table) {
  w.begin_object();
  // Key order matches that of nlohmann::json objects, so both routes to the value form agree.
  if (w.value_form())
    for (std::size_t i : table.by_key) write_member(w, rec, table, i);
  else
    for (std::size_t i = 0; i < table.fields.size(); ++i) write_member(w, rec, table, i);
  w.end_object();
}

// Keeps declaration order even in the value form, unlike write_record.
void write_members(Writer& w, const void* rec, const RecordTable& table) {
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    w.head(table.heads[i]);
    table.fields[i].codec->write(w, table.fields[i].in(rec));
  }
}

void value_record(nlohmann::json& out, const void* rec, const RecordTable& table) {
  out = nlohmann::json::object();
  for (const FieldInfo& f : table.fields) {
    const void* m = f.in(rec);
    // Must precede the out[...] access, which would insert the key with a null.
    if (f.emit != Emit::Always && f.codec->omitted(m, f.emit)) continue;
    f.codec->value(out[std::string(f.key)], m);
  }
}

// Ignores `emit`, so absent members show as well. A record without fields prints as its bare name,
// without braces.
void debug_record(std::string& out, const void* rec, const RecordTable& table) {
  out += table.name;
  if (table.fields.empty()) return;
  bool first = true;
  for (const FieldInfo& f : table.fields) {
    out += first ? " { " : ", ";
    first = false;
    out += f.key;
    out += ": ";
    const void* m = f.in(rec);
    // A custom printer replaces the codec's entirely, so a redacted value never reaches json_debug
    // from here.
    if (f.debug_with)
      f.debug_with(f.debug, out, m);
    else
      f.codec->debug(out, m);
  }
  out += " }";
}

}  // namespace detail
}  // namespace wevi_proto::json
