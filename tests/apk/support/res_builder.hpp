// Writes Android binary XML documents and resource tables for tests that
// need shapes aapt does not make (broken pools, sparse types, cycles).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wevi_apk_test {

// Collects bytes in little-endian order. Chunk bodies are gathered in a Buf of their own first,
// because their size has to go into the header that precedes them.
class Buf {
 public:
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
  }
  // Overwrites four bytes already written and does not grow the buffer, so at + 4 must not exceed
  // its size.
  void put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void append(const std::vector<uint8_t>& o) { b.insert(b.end(), o.begin(), o.end()); }
  // Aligns against the start of this buffer, which carries over to the final document as long as
  // the buffer is appended at a multiple of four.
  void pad4() {
    while (b.size() % 4) u8(0);
  }
  std::vector<uint8_t> b;
};

// Decodes UTF-8 and splits code points above 0xFFFF into surrogate pairs. The lead byte alone
// decides the sequence length, so the input must be complete, well-formed UTF-8. F0 9F 98 80 gives
// 0x1F600; less 0x10000 that is 0xF600, stored as D83D DE00.
inline std::u16string to_utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    uint32_t cp;
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The shifted mask leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
    // three, 0x07 for four.
    cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// A string-pool chunk. `declared_count` overrides the count field.
inline std::vector<uint8_t> string_pool(const std::vector<std::string>& strings, bool utf8,
                                        std::optional<uint32_t> declared_count = {}) {
  Buf data;
  std::vector<uint32_t> offsets;
  for (const auto& s : strings) {
    offsets.push_back(static_cast<uint32_t>(data.b.size()));
    if (utf8) {
      // A UTF-8 entry carries two lengths, first in UTF-16 units and then in bytes, so U+00E9 is
      // written 01 02 C3 A9 00. From 0x80 up, a length takes two bytes with the top bit set: 300
      // becomes 81 2C. That form reaches 0x7FFF.
      size_t units = to_utf16(s).size();
      if (units >= 0x80) {
        data.u8(static_cast<uint8_t>(0x80 | (units >> 8)));
        data.u8(static_cast<uint8_t>(units));
      } else
        data.u8(static_cast<uint8_t>(units));
      if (s.size() >= 0x80) {
        data.u8(static_cast<uint8_t>(0x80 | (s.size() >> 8)));
        data.u8(static_cast<uint8_t>(s.size()));
      } else
        data.u8(static_cast<uint8_t>(s.size()));
      for (char c : s) data.u8(static_cast<uint8_t>(c));
      data.u8(0);
    } else {
      auto u = to_utf16(s);
      // UTF-16 entries have one length, in units; from 0x8000 up it takes two words, high word
      // first with its top bit set.
      if (u.size() >= 0x8000) {
        data.u16(static_cast<uint16_t>(0x8000 | (u.size() >> 16)));
        data.u16(static_cast<uint16_t>(u.size()));
      } else
        data.u16(static_cast<uint16_t>(u.size()));
      for (char16_t c : u) data.u16(c);
      data.u16(0);
    }
  }
  // Keeps the chunk size a multiple of four, so whatever follows the pool stays aligned.
  data.pad4();
  Buf out;
  out.u16(0x0001);
  out.u16(28);
  // The single UTF-8 string "a" takes 4 data bytes, so the chunk size is 28 + 4 + 4 = 36 and the
  // strings start at 32.
  out.u32(static_cast<uint32_t>(28 + 4 * offsets.size() + data.b.size()));
  // An override changes this field alone; offsets and sizes still follow the real strings.
  out.u32(declared_count.value_or(static_cast<uint32_t>(strings.size())));
  out.u32(0);
  // 0x100 marks UTF-8 data. The sorted bit stays clear, since strings keep the caller's order.
  out.u32(utf8 ? 0x100 : 0);
  out.u32(static_cast<uint32_t>(28 + 4 * offsets.size()));
  out.u32(0);
  for (uint32_t o : offsets) out.u32(o);
  out.append(data.b);
  return out.b;
}

// Binary XML: attribute names that carry a resource id go first in the pool
// so that the resource map can cover them.
class AxmlBuilder {
 public:
  // One attribute with its typed value. The types used by the helpers are 1 reference, 3 string,
  // 16 decimal integer and 18 boolean. For type 3, data is ignored and build() writes the pool
  // index of text instead.
  struct Attr {
    std::string name;
    uint32_t res_id = 0;  // 0: no entry in the resource map
    uint8_t type = 3;
    uint32_t data = 0;
    std::string text{};  // for type 3: the string value (also the raw value)
  };
  static Attr str(std::string name, uint32_t id, std::string text) {
    return {std::move(name), id, 3, 0, std::move(text)};
  }
  static Attr integer(std::string name, uint32_t id, uint32_t v) { return {std::move(name), id, 16, v}; }
  static Attr ref(std::string name, uint32_t id, uint32_t target) { return {std::move(name), id, 1, target}; }
  // Android stores a true boolean as all ones, not as 1.
  static Attr boolean(std::string name, uint32_t id, bool v) { return {std::move(name), id, 18, v ? 0xFFFFFFFFu : 0u}; }

  AxmlBuilder& start(std::string name, std::vector<Attr> attrs = {}) {
    events_.push_back({true, std::move(name), std::move(attrs)});
    return *this;
  }
  // Takes no name: build() finds it from the elements still open.
  AxmlBuilder& end() {
    events_.push_back({false, {}, {}});
    return *this;
  }
  AxmlBuilder& utf8(bool on) {
    utf8_ = on;
    return *this;
  }
  // Also changes the pool order, as names are then interned purely in the order they occur.
  AxmlBuilder& without_resource_map() {
    resource_map_ = false;
    return *this;
  }

  // Interns the strings in two passes, then writes the chunks from the finished index, so no chunk
  // needs patching later. The object is left unchanged and can be built again.
  std::vector<uint8_t> build() const {
    std::vector<std::string> pool;
    std::vector<uint32_t> ids;
    std::map<std::string, uint32_t> index;
    // Returns the existing index for a string seen before, so pool entries are unique.
    auto intern = [&](const std::string& s) {
      auto [it, fresh] = index.emplace(s, static_cast<uint32_t>(pool.size()));
      if (fresh) pool.push_back(s);
      return it->second;
    };
    // Pool index i must match ids[i], so both grow together here. For a name used twice with
    // different ids the first id counts, and an attribute with id 0 that shares a mapped name
    // falls under that id too.
    if (resource_map_) {
      for (const auto& e : events_)
        for (const auto& a : e.attrs)
          if (a.res_id && !index.count(a.name)) {
            intern(a.name);
            ids.push_back(a.res_id);
          }
    }
    for (const auto& e : events_) {
      if (e.start) intern(e.name);
      for (const auto& a : e.attrs) {
        intern(a.name);
        if (a.type == 3) intern(a.text);
      }
    }
    Buf body;
    body.append(string_pool(pool, utf8_));
    if (resource_map_ && !ids.empty()) {
      body.u16(0x0180);
      body.u16(8);
      body.u32(static_cast<uint32_t>(8 + 4 * ids.size()));
      for (uint32_t id : ids) body.u32(id);
    }
    std::vector<uint32_t> open;
    for (const auto& e : events_) {
      if (e.start) {
        body.u16(0x0102);
        body.u16(16);
        // 16 bytes of node header, 20 of element fields and 20 per attribute: one attribute gives
        // 56.
        body.u32(static_cast<uint32_t>(36 + 20 * e.attrs.size()));
        body.u32(1);
        // 0xFFFFFFFF means no string: here no comment, then no namespace.
        body.u32(0xFFFFFFFF);
        body.u32(0xFFFFFFFF);
        body.u32(index.at(e.name));
        // Attributes start 20 bytes into the element fields and are 20 bytes long.
        body.u16(20);
        body.u16(20);
        body.u16(static_cast<uint16_t>(e.attrs.size()));
        body.u16(0);
        body.u16(0);
        body.u16(0);
        for (const auto& a : e.attrs) {
          body.u32(0xFFFFFFFF);
          body.u32(index.at(a.name));
          uint32_t raw = a.type == 3 ? index.at(a.text) : 0xFFFFFFFF;
          body.u32(raw);
          body.u16(8);
          body.u8(0);
          body.u8(a.type);
          body.u32(a.type == 3 ? raw : a.data);
        }
        open.push_back(index.at(e.name));
      } else {
        body.u16(0x0103);
        body.u16(16);
        body.u32(24);
        body.u32(1);
        body.u32(0xFFFFFFFF);
        body.u32(0xFFFFFFFF);
        // An end without an open element still gets a chunk, naming string 0, so unbalanced
        // documents can be built. Elements left open get no end chunk.
        body.u32(open.empty() ? 0 : open.back());
        if (!open.empty()) open.pop_back();
      }
    }
    Buf doc;
    doc.u16(0x0003);
    doc.u16(8);
    doc.u32(static_cast<uint32_t>(8 + body.b.size()));
    doc.append(body.b);
    return doc.b;
  }

 private:
  struct Event {
    bool start;
    std::string name;
    std::vector<Attr> attrs;
  };
  std::vector<Event> events_;
  bool utf8_ = false;
  bool resource_map_ = true;
};

// A resource table with one package; values are grouped into type chunks.
struct ArscValue {
  // One entry of a type. complex wins over is_ref when the entry is written, but str still enters
  // the pool unless is_ref is set.
  uint16_t entry;
  bool is_ref = false;
  uint32_t ref = 0;
  std::string str{};
  bool complex = false;
};

// One type chunk. A lang or country that is not two characters long is written as zeros. The
// sparse flag wins over 16-bit offsets, and sparse records keep the order of values, so they
// ascend by entry only if the caller lists them so.
struct ArscType {
  uint8_t type_id = 1;
  std::string lang{};  // "" for the default configuration; 2 letters
  std::string country{};
  uint16_t density = 0;
  uint8_t flags = 0;  // 0x01 sparse, 0x02 16-bit offsets
  std::vector<ArscValue> values{};
};

inline std::vector<uint8_t> build_arsc(const std::vector<ArscType>& types, uint32_t package_id = 0x7f) {
  std::vector<std::string> strings;
  std::map<std::string, uint32_t> index;
  for (const auto& t : types)
    for (const auto& v : t.values)
      if (!v.is_ref && !index.count(v.str)) {
        index[v.str] = static_cast<uint32_t>(strings.size());
        strings.push_back(v.str);
      }

  Buf pkg;
  for (const auto& t : types) {
    uint16_t max_entry = 0;
    for (const auto& v : t.values) max_entry = std::max<uint16_t>(max_entry, v.entry);
    const bool sparse = t.flags & 0x01, off16 = t.flags & 0x02;
    // Dense tables have a slot for each id up to the highest: entries 0 and 3 give four slots,
    // with 1 and 2 marked absent. A type without values gets one absent slot.
    const size_t count = sparse ? t.values.size() : size_t{max_entry} + 1u;
    Buf entries;
    std::map<uint16_t, uint32_t> offset_of;
    for (const auto& v : t.values) {
      // If an entry id repeats, the later offset replaces the earlier one, though both bodies are
      // written.
      offset_of[v.entry] = static_cast<uint32_t>(entries.b.size());
      if (v.complex) {
        // A complex entry with no parent and no items; like a simple entry with its value it takes
        // 16 bytes.
        entries.u16(16);
        entries.u16(0x0001);
        entries.u32(0);
        entries.u32(0);
        entries.u32(0);
        continue;
      }
      entries.u16(8);
      entries.u16(0);
      entries.u32(0);
      entries.u16(8);
      entries.u8(0);
      entries.u8(v.is_ref ? 1 : 3);
      entries.u32(v.is_ref ? v.ref : index.at(v.str));
    }
    Buf table;
    if (sparse) {
      for (const auto& v : t.values) {
        table.u16(v.entry);
        // Sparse and 16-bit offsets count in units of four bytes, so the second entry, at byte 16,
        // is stored as 4.
        table.u16(static_cast<uint16_t>(offset_of[v.entry] / 4));
      }
    } else {
      for (size_t k = 0; k < count; ++k) {
        auto it = offset_of.find(static_cast<uint16_t>(k));
        if (off16)
          table.u16(it == offset_of.end() ? 0xFFFF : static_cast<uint16_t>(it->second / 4));
        else
          table.u32(it == offset_of.end() ? 0xFFFFFFFF : it->second);
      }
    }
    // Three 16-bit offsets take 6 bytes; padding to 8 keeps the entries aligned.
    table.pad4();
    const uint32_t header = 20 + 64;
    Buf c;
    c.u16(0x0201);
    c.u16(header);
    c.u32(static_cast<uint32_t>(header + table.b.size() + entries.b.size()));
    c.u8(t.type_id);
    c.u8(t.flags);
    c.u16(0);
    c.u32(static_cast<uint32_t>(count));
    c.u32(static_cast<uint32_t>(header + table.b.size()));
    // Configuration: size, mcc, mnc, language, country, orientation,
    // touchscreen, density, then zeros.
    c.u32(64);
    c.u16(0);
    c.u16(0);
    c.u8(t.lang.size() == 2 ? static_cast<uint8_t>(t.lang[0]) : 0);
    c.u8(t.lang.size() == 2 ? static_cast<uint8_t>(t.lang[1]) : 0);
    c.u8(t.country.size() == 2 ? static_cast<uint8_t>(t.country[0]) : 0);
    c.u8(t.country.size() == 2 ? static_cast<uint8_t>(t.country[1]) : 0);
    c.u8(0);
    c.u8(0);
    c.u16(t.density);
    // The fields above fill 16 of the 64 configuration bytes.
    for (int i = 0; i < 64 - 16; ++i) c.u8(0);
    c.append(table.b);
    c.append(entries.b);
    pkg.append(c.b);
  }
  Buf package;
  package.u16(0x0200);
  package.u16(288);
  package.u32(static_cast<uint32_t>(288 + pkg.b.size()));
  package.u32(package_id);
  // The name is left as 256 zero bytes. With the 12 bytes before it and the five zero words after
  // it, the header comes to 288.
  for (int i = 0; i < 128; ++i) package.u16(0);
  for (int i = 0; i < 5; ++i) package.u32(0);
  package.append(pkg.b);

  auto pool = string_pool(strings, true);
  Buf out;
  out.u16(0x0002);
  out.u16(12);
  out.u32(static_cast<uint32_t>(12 + pool.size() + package.b.size()));
  out.u32(1);
  out.append(pool);
  out.append(package.b);
  return out.b;
}

}  // namespace wevi_apk_test
