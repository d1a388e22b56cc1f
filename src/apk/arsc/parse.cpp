// Building the index from the table's chunks.
#include <algorithm>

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

std::string config_locale(uint8_t first, uint8_t second) {
  if (first == 0 && second == 0) return {};
  if (first & 0x80) {
    // Three letters packed into five bits each.
    return {static_cast<char>((second & 0x1F) + 'a'), static_cast<char>((((first & 0x03) << 3) | (second >> 5)) + 'a'),
            static_cast<char>(((first >> 2) & 0x1F) + 'a')};
  }
  auto letter = [](uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(first) || !letter(second)) return {};
  auto lower = [](uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return {lower(first), lower(second)};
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
  std::string locale;
  uint32_t density;
  std::optional<uint32_t> pool;  // the value pool current at this chunk
  size_t pool_size;
};

ArscIndex::ArscIndex() = default;
ArscIndex::~ArscIndex() = default;
ArscIndex::ArscIndex(ArscIndex&&) noexcept = default;
ArscIndex& ArscIndex::operator=(ArscIndex&&) noexcept = default;

std::string ArscIndex::text(const CandidateValue& c) const {
  if (c.kind != CandidateValue::Kind::Str || c.pool >= pools_.size()) return {};
  return pools_[c.pool].at(c.str_index);
}

namespace {

enum class Slot { End, Skip, Value };

// Slot k of a type chunk: End when its offset item lies past the entries
// (so does every later one), Skip when it holds no simple text or reference,
// else its entry index and value.
template <class Chunk>
Slot read_slot(Bytes buf, const Chunk& c, size_t k, size_t& entry_index, CandidateValue& out) {
  const size_t items = c.pos + c.header_size;
  const size_t chunk_end = c.pos + c.size;
  size_t offset;
  entry_index = k;
  if (c.sparse) {
    size_t item = items + 4 * k;
    if (item + 4 > c.base) return Slot::End;
    entry_index = le16(buf, item);
    uint16_t raw = le16(buf, item + 2);
    if (raw == 0xFFFF) return Slot::Skip;
    offset = size_t{raw} * 4;
  } else if (c.offset16) {
    size_t item = items + 2 * k;
    if (item + 2 > c.base) return Slot::End;
    uint16_t raw = le16(buf, item);
    if (raw == 0xFFFF) return Slot::Skip;
    offset = size_t{raw} * 4;
  } else {
    size_t item = items + 4 * k;
    if (item + 4 > c.base) return Slot::End;
    uint32_t raw = le32(buf, item);
    if (raw == 0xFFFFFFFF) return Slot::Skip;
    offset = raw;
  }
  const size_t entry = c.base + offset;
  if (entry > chunk_end || chunk_end - entry < 8) return Slot::Skip;
  const uint16_t entry_flags = le16(buf, entry + 2);
  if (entry_flags & kComplexEntry) return Slot::Skip;
  uint8_t data_type;
  uint32_t data;
  if (entry_flags & kCompactEntry) {
    data_type = static_cast<uint8_t>(entry_flags >> 8);
    data = le32(buf, entry + 4);
  } else {
    const size_t value = entry + le16(buf, entry);
    if (value > chunk_end || chunk_end - value < 8) return Slot::Skip;
    data_type = buf[value + 3];
    data = le32(buf, value + 4);
  }
  if (data_type == 3) {
    if (!c.pool || data >= c.pool_size) return Slot::Skip;
    out = {c.locale, CandidateValue::Kind::Str, 0, data, *c.pool, c.density};
  } else if (data_type == 1) {
    out = {c.locale, CandidateValue::Kind::Ref, data, 0, 0, c.density};
  } else {
    return Slot::Skip;
  }
  return Slot::Value;
}

}  // namespace

class TableReader {
 public:
  explicit TableReader(ArscIndex& index) : index_(index), buf_(index.table_) {}

  void run() {
    if (buf_.size() < 12 || le16(buf_, 0) != kTableType) return;
    const size_t header = le16(buf_, 2);
    const size_t end = std::min<size_t>(buf_.size(), le32(buf_, 4));
    if (end < header + 8) return;
    walk_chunks(buf_, header, end, [&](const Chunk& c) {
      if (c.type == kStringPoolType) {
        keep_pool(c);
      } else if (c.type == kPackageType && c.size >= kMinPackage) {
        const uint32_t package_id = le32(buf_, c.pos + 8) & 0xFF;
        walk_chunks(buf_, c.pos + c.header_size, c.pos + c.size, [&](const Chunk& sub) {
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
    auto view = axml::StringPoolView::open(buf_, c.pos);
    if (!view) return;
    index_.pools_.push_back(*view);
    current_pool_ = static_cast<uint32_t>(index_.pools_.size() - 1);
    pool_size_ = view->size();
  }

  void keep_type(const Chunk& c, uint32_t package_id) {
    const size_t t = c.pos, h = c.header_size, s = c.size;
    const uint8_t flags = buf_[t + 9];
    const uint32_t entry_count = le32(buf_, t + 12);
    const size_t entries_start = le32(buf_, t + 16);
    const uint32_t config_size = le32(buf_, t + 20);
    if (s < h || s < entries_start || entry_count == 0) return;

    std::string locale;
    if (config_size >= 12 && h >= 32 && fits(buf_, t + 28, 2)) locale = config_locale(buf_[t + 28], buf_[t + 29]);
    uint32_t density = 160;
    if (config_size >= 16 && h >= 36 && fits(buf_, t, 36)) density = density_score(le16(buf_, t + 34));
    index_.types_.push_back({t, h, s, t + entries_start, std::min<size_t>(entry_count, kMaxEntriesPerType), package_id,
                             buf_[t + 8], bool(flags & kSparseFlag), bool(flags & kOffset16Flag), std::move(locale),
                             density, current_pool_, pool_size_});
  }

  ArscIndex& index_;
  Bytes buf_;
  std::optional<uint32_t> current_pool_;
  size_t pool_size_ = 0;
};

std::vector<CandidateValue> ArscIndex::candidates(uint32_t id) const {
  std::vector<CandidateValue> found;
  const uint32_t package_id = id >> 24;
  const uint8_t type_id = static_cast<uint8_t>(id >> 16);
  const size_t wanted = id & 0xFFFF;
  CandidateValue value;
  size_t entry_index;
  for (const TypeChunk& c : types_) {
    if (c.package_id != package_id || c.type_id != type_id) continue;
    if (c.sparse) {
      // Sparse items name their entry; any of them may.
      for (size_t k = 0; k < c.count; ++k) {
        Slot slot = read_slot(table_, c, k, entry_index, value);
        if (slot == Slot::End) break;
        if (slot == Slot::Value && entry_index == wanted) found.push_back(value);
      }
    } else {
      // The id keeps the slot number's low 16 bits.
      for (size_t k = wanted; k < c.count; k += 0x10000) {
        Slot slot = read_slot(table_, c, k, entry_index, value);
        if (slot == Slot::End) break;
        if (slot == Slot::Value) found.push_back(value);
      }
    }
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

ArscIndex ArscIndex::parse(Bytes table) { return parse(ByteBuffer(table.begin(), table.end())); }

ArscIndex ArscIndex::parse(ByteBuffer&& table) {
  ArscIndex index;
  index.table_ = std::move(table);
  TableReader(index).run();
  return index;
}

}  // namespace wevi_apk::arsc
