// Building the index from the table's chunks.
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

struct ArscIndex::OwnedPool {
  std::vector<uint8_t> bytes;
  axml::StringPoolView view;
};

ArscIndex::ArscIndex() = default;
ArscIndex::~ArscIndex() = default;
ArscIndex::ArscIndex(ArscIndex&&) noexcept = default;
ArscIndex& ArscIndex::operator=(ArscIndex&&) noexcept = default;

std::string ArscIndex::text(const CandidateValue& c) const {
  if (c.kind != CandidateValue::Kind::Str || c.pool >= pools_.size()) return {};
  return pools_[c.pool]->view.at(c.str_index);
}

class TableReader {
 public:
  TableReader(Bytes buf, ArscIndex& index) : buf_(buf), map_(index.map_), pools_(index.pools_) {}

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
          if (sub.type == kTypeType && sub.header_size >= 20 && sub.size >= 24) read_type(sub, package_id);
          return true;
        });
      }
      return true;
    });
  }

 private:
  // A pool that fails to open is ignored and the previous one stays current.
  // The kept copy reaches past a short chunk to the header fields.
  void keep_pool(const Chunk& c) {
    if (!axml::StringPoolView::open(buf_, c.pos)) return;
    size_t len = std::min(buf_.size() - c.pos, std::max<size_t>(c.size, 28));
    auto owned = std::make_unique<ArscIndex::OwnedPool>(
        ArscIndex::OwnedPool{std::vector<uint8_t>(buf_.begin() + c.pos, buf_.begin() + c.pos + len), {}});
    auto view = axml::StringPoolView::open(owned->bytes, 0);
    if (!view) return;
    owned->view = *view;
    pools_.push_back(std::move(owned));
    current_pool_ = pools_.size() - 1;
    pool_size_ = view->size();
  }

  void read_type(const Chunk& c, uint32_t package_id) {
    const size_t t = c.pos, h = c.header_size, s = c.size;
    const uint8_t type_id = buf_[t + 8];
    const uint8_t flags = buf_[t + 9];
    const uint32_t entry_count = le32(buf_, t + 12);
    const size_t entries_start = le32(buf_, t + 16);
    const uint32_t config_size = le32(buf_, t + 20);

    std::string locale;
    if (config_size >= 12 && h >= 32 && fits(buf_, t + 28, 2)) locale = config_locale(buf_[t + 28], buf_[t + 29]);
    uint32_t density = 160;
    if (config_size >= 16 && h >= 36 && fits(buf_, t, 36)) density = density_score(le16(buf_, t + 34));

    if (s < h || s < entries_start || entry_count == 0) return;
    const size_t base = t + entries_start;
    const size_t chunk_end = t + s;
    const size_t count = std::min<size_t>(entry_count, kMaxEntriesPerType);
    const bool sparse = flags & kSparseFlag, offset16 = flags & kOffset16Flag;
    for (size_t k = 0; k < count; ++k) {
      size_t entry_index = k, offset;
      if (sparse) {
        size_t item = t + h + 4 * k;
        if (item + 4 > base) return;
        entry_index = le16(buf_, item);
        uint16_t raw = le16(buf_, item + 2);
        if (raw == 0xFFFF) continue;
        offset = size_t{raw} * 4;
      } else if (offset16) {
        size_t item = t + h + 2 * k;
        if (item + 2 > base) return;
        uint16_t raw = le16(buf_, item);
        if (raw == 0xFFFF) continue;
        offset = size_t{raw} * 4;
      } else {
        size_t item = t + h + 4 * k;
        if (item + 4 > base) return;
        uint32_t raw = le32(buf_, item);
        if (raw == 0xFFFFFFFF) continue;
        offset = raw;
      }
      const size_t entry = base + offset;
      if (entry > chunk_end || chunk_end - entry < 8) continue;
      const uint16_t entry_flags = le16(buf_, entry + 2);
      if (entry_flags & kComplexEntry) continue;
      uint8_t data_type;
      uint32_t data;
      if (entry_flags & kCompactEntry) {
        data_type = static_cast<uint8_t>(entry_flags >> 8);
        data = le32(buf_, entry + 4);
      } else {
        const size_t value = entry + le16(buf_, entry);
        if (value > chunk_end || chunk_end - value < 8) continue;
        data_type = buf_[value + 3];
        data = le32(buf_, value + 4);
      }
      CandidateValue cand{locale, CandidateValue::Kind::Ref, data, 0, 0, density};
      if (data_type == 3) {
        if (!current_pool_ || data >= pool_size_) continue;
        cand.kind = CandidateValue::Kind::Str;
        cand.ref = 0;
        cand.str_index = data;
        cand.pool = static_cast<uint32_t>(*current_pool_);
      } else if (data_type != 1) {
        continue;
      }
      const uint32_t id = (package_id << 24) | (uint32_t{type_id} << 16) | static_cast<uint32_t>(entry_index & 0xFFFF);
      map_[id].push_back(std::move(cand));
    }
  }

  Bytes buf_;
  std::unordered_map<uint32_t, std::vector<CandidateValue>>& map_;
  std::vector<std::unique_ptr<ArscIndex::OwnedPool>>& pools_;
  std::optional<size_t> current_pool_;
  size_t pool_size_ = 0;
};

ArscIndex ArscIndex::parse(Bytes table) {
  ArscIndex index;
  TableReader(table, index).run();
  return index;
}

}  // namespace wevi_apk::arsc
