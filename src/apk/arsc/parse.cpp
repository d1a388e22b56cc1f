// Building the index from the table's chunks.
#include <algorithm>
#include <array>

#include "apk/arsc/arsc.hpp"
#include "apk/axml/axml.hpp"
#include "apk/base/chunks.hpp"

namespace wevi_apk::arsc {
namespace {

constexpr uint16_t kTableType = 0x0002;
constexpr uint16_t kStringPoolType = 0x0001;
constexpr uint16_t kPackageType = 0x0200;
constexpr uint16_t kTypeType = 0x0201;
constexpr size_t kMinPackage = 284;
constexpr size_t kMaxEntriesPerType = 200000;
constexpr uint8_t kSparseFlag = 0x01;
constexpr uint8_t kOffset16Flag = 0x02;
constexpr uint16_t kComplexEntry = 0x0001;
constexpr uint16_t kCompactEntry = 0x0008;
// A walk refills its window with this much, so the table's many small type
// chunks come in a few reads and a large chunk is passed over; a lookup
// reads little around each entry.
constexpr size_t kWalkReadAhead = 64 * 1024;
constexpr size_t kLookupReadAhead = 512;

// A configuration's language as plain bytes (at most three letters): the
// thousands of type chunks of a large table then move as a copy.
struct Locale {
  std::array<char, 3> letters{};
  uint8_t size = 0;
  explicit operator std::string() const { return std::string(letters.data(), size); }
};

Locale config_locale(uint8_t first, uint8_t second) {
  if (first == 0 && second == 0) return {};
  if (first & 0x80) {
    // Three letters packed into five bits each.
    return {{static_cast<char>((second & 0x1F) + 'a'), static_cast<char>((((first & 0x03) << 3) | (second >> 5)) + 'a'),
             static_cast<char>(((first >> 2) & 0x1F) + 'a')},
            3};
  }
  auto letter = [](uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(first) || !letter(second)) return {};
  auto lower = [](uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return {{lower(first), lower(second)}, 2};
}

uint32_t density_score(uint16_t density) {
  switch (density) {
    case 0:
      return 160;
    case 0xFFFE:
      return 220;  // anydpi
    case 0xFFFF:
      return 0;  // nodpi
    default:
      return std::min<uint32_t>(density, 1000);
  }
}

}  // namespace

struct ArscIndex::TypeChunk {
  size_t pos, header_size, size, base, count;
  uint32_t package_id;
  uint8_t type_id;
  bool sparse, offset16;
  Locale locale;
  uint32_t density;
  std::optional<uint32_t> pool;  // the value pool current at this chunk
  size_t pool_size;
};

// A value pool's parts, as positions in the table.
struct ArscIndex::Pool {
  size_t end, offsets, strings;
  bool utf8;
};

ArscIndex::ArscIndex() = default;
ArscIndex::~ArscIndex() = default;
ArscIndex::ArscIndex(ArscIndex&&) noexcept = default;
ArscIndex& ArscIndex::operator=(ArscIndex&&) noexcept = default;

std::string ArscIndex::text(const CandidateValue& c) const {
  if (c.kind != CandidateValue::Kind::Str || c.pool >= pools_.size()) return {};
  const Pool& p = pools_[c.pool];
  Bytes offset = table_.at(p.offsets + 4 * size_t{c.str_index}, 4);
  if (offset.size() < 4) return {};
  const size_t start = p.strings + le32(offset, 0);  // cannot overflow 64 bits
  if (start >= p.end) return {};
  const size_t room = p.end - start;
  const size_t extent = std::min(axml::pool_string_extent(table_.at(start, std::min<size_t>(room, 4)), p.utf8), room);
  return axml::pool_string_text(table_.at(start, extent), p.utf8);
}

namespace {

enum class Slot { End, Skip, Value };

// Slot k of a type chunk: End when its offset item lies past the entries
// (so does every later one), Skip when it holds no simple text or reference,
// else its entry index and value.
template <class Chunk>
Slot read_slot(TableBytes& table, const Chunk& c, size_t k, size_t& entry_index, CandidateValue& out) {
  const size_t items = c.pos + c.header_size;
  const size_t chunk_end = c.pos + c.size;
  const size_t item_len = c.offset16 && !c.sparse ? 2 : 4;
  const size_t item = items + item_len * k;
  if (item + item_len > c.base) return Slot::End;
  const Bytes raw_item = table.at(item, item_len);
  if (raw_item.size() < item_len) return Slot::End;  // the file was cut short
  size_t offset;
  entry_index = k;
  if (c.sparse) {
    entry_index = le16(raw_item, 0);
    uint16_t raw = le16(raw_item, 2);
    if (raw == 0xFFFF) return Slot::Skip;
    offset = size_t{raw} * 4;
  } else if (c.offset16) {
    uint16_t raw = le16(raw_item, 0);
    if (raw == 0xFFFF) return Slot::Skip;
    offset = size_t{raw} * 4;
  } else {
    uint32_t raw = le32(raw_item, 0);
    if (raw == 0xFFFFFFFF) return Slot::Skip;
    offset = raw;
  }
  const size_t entry = c.base + offset;
  if (entry > chunk_end || chunk_end - entry < 8) return Slot::Skip;
  // An entry and its value mostly lie together: one read for both.
  Bytes bytes = table.at(entry, std::min<size_t>(chunk_end - entry, 16));
  if (bytes.size() < 8) return Slot::Skip;
  const uint16_t entry_flags = le16(bytes, 2);
  if (entry_flags & kComplexEntry) return Slot::Skip;
  uint8_t data_type;
  uint32_t data;
  if (entry_flags & kCompactEntry) {
    data_type = static_cast<uint8_t>(entry_flags >> 8);
    data = le32(bytes, 4);
  } else {
    const size_t value_offset = le16(bytes, 0);
    const size_t value = entry + value_offset;
    if (value > chunk_end || chunk_end - value < 8) return Slot::Skip;
    if (!fits(bytes, value_offset, 8))
      bytes = table.at(value, 8);
    else
      bytes = bytes.subspan(value_offset, 8);
    if (bytes.size() < 8) return Slot::Skip;
    data_type = bytes[3];
    data = le32(bytes, 4);
  }
  if (data_type == 3) {
    if (!c.pool || data >= c.pool_size) return Slot::Skip;
    out = {std::string(c.locale), CandidateValue::Kind::Str, 0, data, *c.pool, c.density};
  } else if (data_type == 1) {
    out = {std::string(c.locale), CandidateValue::Kind::Ref, data, 0, 0, c.density};
  } else {
    return Slot::Skip;
  }
  return Slot::Value;
}

// Appends the candidates one chunk holds for entry `wanted` of its type.
template <class Chunk>
void collect(TableBytes& table, const Chunk& c, size_t wanted, std::vector<CandidateValue>& found) {
  CandidateValue value;
  size_t entry_index;
  if (c.sparse) {
    // Sparse items name their entry; any of them may.
    for (size_t k = 0; k < c.count; ++k) {
      Slot slot = read_slot(table, c, k, entry_index, value);
      if (slot == Slot::End) break;
      if (slot == Slot::Value && entry_index == wanted) found.push_back(value);
    }
  } else {
    // The id keeps the slot number's low 16 bits.
    for (size_t k = wanted; k < c.count; k += 0x10000) {
      Slot slot = read_slot(table, c, k, entry_index, value);
      if (slot == Slot::End) break;
      if (slot == Slot::Value) found.push_back(value);
    }
  }
}

bool holds_type(uint32_t id, uint32_t package_id, uint8_t type_id) {
  return (id >> 24) == package_id && static_cast<uint8_t>(id >> 16) == type_id;
}

}  // namespace

class TableReader {
 public:
  explicit TableReader(ArscIndex& index) : index_(index), table_(index.table_) {}

  void run() {
    const Bytes head = table_.at(0, 12);
    if (head.size() < 12 || le16(head, 0) != kTableType) return;
    const size_t header = le16(head, 2);
    const size_t end = std::min<size_t>(table_.size(), le32(head, 4));
    if (end < header + 8) return;
    auto chunk_header = [&](size_t pos) { return table_.at(pos, 8); };
    walk_chunk_headers(header, end, chunk_header, [&](const Chunk& c) {
      if (c.type == kStringPoolType) {
        keep_pool(c);
      } else if (c.type == kPackageType && c.size >= kMinPackage) {
        const Bytes id = table_.at(c.pos + 8, 4);
        if (id.size() < 4) return false;
        const uint32_t package_id = le32(id, 0) & 0xFF;
        walk_chunk_headers(c.pos + c.header_size, c.pos + c.size, chunk_header, [&](const Chunk& sub) {
          if (sub.type == kTypeType && sub.header_size >= 20 && sub.size >= 24) keep_type(sub, package_id);
          return true;
        });
      }
      return true;
    });
  }

 private:
  // A pool that fails to open is ignored and the previous one stays current.
  void keep_pool(const Chunk& c) {
    auto layout = axml::read_pool_layout(table_.at(c.pos, axml::kPoolHeaderLen), table_.size() - c.pos);
    if (!layout) return;
    index_.pools_.push_back({c.pos + layout->end, c.pos + layout->offsets, c.pos + layout->strings, layout->utf8});
    current_pool_ = static_cast<uint32_t>(index_.pools_.size() - 1);
    pool_size_ = layout->count;
  }

  void keep_type(const Chunk& c, uint32_t package_id) {
    // The fixed header, and the configuration's language and density when
    // the header holds them.
    const Bytes h = table_.at(c.pos, 36);
    if (h.size() < 24) return;  // the file was cut short
    const size_t t = c.pos, hs = c.header_size, s = c.size;
    const uint8_t flags = h[9];
    const uint32_t entry_count = le32(h, 12);
    const size_t entries_start = le32(h, 16);
    const uint32_t config_size = le32(h, 20);
    if (s < hs || s < entries_start || entry_count == 0) return;

    Locale locale;
    if (config_size >= 12 && hs >= 32 && fits(h, 28, 2)) locale = config_locale(h[28], h[29]);
    uint32_t density = 160;
    if (config_size >= 16 && hs >= 36 && fits(h, 0, 36)) density = density_score(le16(h, 34));
    index_.types_.push_back({t, hs, s, t + entries_start, std::min<size_t>(entry_count, kMaxEntriesPerType), package_id,
                             h[8], bool(flags & kSparseFlag), bool(flags & kOffset16Flag), locale, density,
                             current_pool_, pool_size_});
    // The chunk is at hand now: the gathered ids' values are read on the way.
    const ArscIndex::TypeChunk& kept = index_.types_.back();
    for (auto& [id, found] : index_.gathered_) {
      if (holds_type(id, kept.package_id, kept.type_id)) collect(table_, kept, id & 0xFFFF, found);
    }
  }

  ArscIndex& index_;
  TableBytes& table_;
  std::optional<uint32_t> current_pool_;
  size_t pool_size_ = 0;
};

std::vector<CandidateValue> ArscIndex::candidates(uint32_t id) const {
  for (const auto& [gathered_id, found] : gathered_) {
    if (gathered_id == id) return found;
  }
  std::vector<CandidateValue> found;
  for (const TypeChunk& c : types_) {
    if (holds_type(id, c.package_id, c.type_id)) collect(table_, c, id & 0xFFFF, found);
  }
  return found;
}

size_t ArscIndex::size() const {
  std::vector<uint32_t> ids;
  CandidateValue value;
  size_t entry_index;
  for (const TypeChunk& c : types_) {
    for (size_t k = 0; k < c.count; ++k) {
      Slot slot = read_slot(table_, c, k, entry_index, value);
      if (slot == Slot::End) break;
      if (slot == Slot::Value)
        ids.push_back((c.package_id << 24) | (uint32_t{c.type_id} << 16) | static_cast<uint32_t>(entry_index & 0xFFFF));
    }
  }
  std::sort(ids.begin(), ids.end());
  return static_cast<size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
}

ArscIndex ArscIndex::walk(TableBytes table, std::span<const uint32_t> gather, FilePass* pass) {
  ArscIndex index;
  index.table_ = std::move(table);
  for (uint32_t id : gather) {
    if (std::ranges::find(index.gathered_, id, &Gathered::first) == index.gathered_.end())
      index.gathered_.emplace_back(id, std::vector<CandidateValue>());
  }
  index.table_.set_read_ahead(kWalkReadAhead);
  index.table_.look_at_pass(pass);
  TableReader(index).run();
  index.table_.look_at_pass(nullptr);
  index.table_.set_read_ahead(kLookupReadAhead);
  return index;
}

ArscIndex ArscIndex::parse(Bytes table, std::span<const uint32_t> gather) {
  return parse(ByteBuffer(table.begin(), table.end()), gather);
}

ArscIndex ArscIndex::parse(ByteBuffer&& table, std::span<const uint32_t> gather) {
  return walk(TableBytes(std::move(table)), gather);
}

ArscIndex ArscIndex::open_file_range(const std::filesystem::path& path, uint64_t offset, size_t size,
                                     std::span<const uint32_t> gather, FilePass* pass) {
  return walk(TableBytes::file_range(path, offset, size), gather, pass);
}

}  // namespace wevi_apk::arsc
