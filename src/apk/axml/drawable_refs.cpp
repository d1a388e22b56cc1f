/*
 * Collects drawable references in one pass over the chunks of a compiled XML drawable. String pool
 * and resource map chunks fill the tables that later start elements use to resolve names, so the
 * result depends on chunk order. Irregular input yields fewer references, not an error.
 */
#include "apk/axml/axml.hpp"
#include "apk/axml/element.hpp"

namespace wevi_apk::axml {
namespace {

bool names_a_layer(std::string_view e) {
  return e == "item" || e == "bitmap" || e == "foreground" || e == "background" || e == "monochrome";
}

}  // namespace

std::vector<AttrVal> parse_xml_drawable_refs(Bytes doc) {
  std::vector<AttrVal> refs;
  size_t header, end;
  if (!detail::document_bounds(doc, header, end) || end < header + 8) return refs;
  StringPool pool;
  std::vector<uint32_t> ids;
  walk_chunks(doc, header, end, [&](const Chunk& c) {
    if (c.type == detail::kStringPoolType) {
      // A pool that fails to parse leaves the previous one in use.
      if (auto p = parse_string_pool(doc, c.pos)) pool = std::move(*p);
    } else if (c.type == detail::kResourceMapType) {
      detail::read_resource_map(doc, c, ids);
    } else if (c.type == detail::kStartElementType && c.size >= detail::kMinStartElement) {
      // The minimum size checked above covers this read and the attribute count at 28.
      const std::string* name = detail::pool_text(pool, le32(doc, c.pos + 20));
      if (name && names_a_layer(*name) && le16(doc, c.pos + 28) > 0) {
        detail::for_each_attribute(doc, c, pool, ids, [&](detail::Attribute&& a) {
          if (a.res_id == 0x01010199 || a.name == "drawable" || a.name == "src") refs.push_back(std::move(a.value));
        });
      }
    }
    return true;
  });
  return refs;
}

}  // namespace wevi_apk::axml
