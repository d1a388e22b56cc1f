/*
 * Gathers package facts from a compiled manifest in a single walk over its chunks. Pool and
 * resource map chunks update the tables used to resolve names; start elements pass each attribute
 * to apply(), and end elements pop the stack. The launcher orientation needs both ends of an
 * activity: its start tag gives the orientation, a nested category marks it as a launcher, and its
 * end tag joins the two.
 */
#include <algorithm>

#include "apk/axml/axml.hpp"
#include "apk/axml/element.hpp"

namespace wevi_apk::axml {
namespace {

using detail::Attribute;

constexpr std::string_view kLauncher = "android.intent.category.LAUNCHER";
constexpr std::string_view kLeanbackLauncher = "android.intent.category.LEANBACK_LAUNCHER";
constexpr std::string_view kBindAccessibility = "android.permission.BIND_ACCESSIBILITY_SERVICE";
constexpr uint32_t kMediaProjectionBit = 0x20;

bool is_activity(std::string_view name) { return name == "activity" || name == "activity-alias"; }

// Either match is enough, so an attribute whose name string is missing or altered is still found
// by its resource id.
bool is(const Attribute& a, uint32_t id, std::string_view name) { return a.res_id == id || a.name == name; }

// Walks the document, keeping the element stack and the state of the
// activity being read.
class ManifestReader {
 public:
  // Keeps a view only; the document's bytes must outlive the reader.
  explicit ManifestReader(Bytes doc) : doc_(doc) {}

  ApkResult<ParsedManifest> run() {
    size_t header, end;
    if (!detail::document_bounds(doc_, header, end)) {
      return std::unexpected(
          ApkInspectError::invalid_manifest("not a valid binary AndroidManifest.xml (RES_XML_TYPE 0x0003 missing)"));
    }
    // A document with no room for a chunk after its header is not an error: it gives a manifest
    // with nothing set.
    if (end < header + 8) return out_;
    std::optional<ApkInspectError> failure;
    walk_chunks(doc_, header, end, [&](const Chunk& c) {
      switch (c.type) {
        case detail::kStringPoolType: {
          auto pool = parse_string_pool(doc_, c.pos);
          if (!pool) {
            // The walk itself returns nothing, so the error is kept outside and returning false
            // stops it.
            failure = pool.error();
            return false;
          }
          pool_ = std::move(*pool);
          break;
        }
        case detail::kResourceMapType:
          // A later map replaces the earlier one; read_resource_map() only appends.
          ids_.clear();
          detail::read_resource_map(doc_, c, ids_);
          break;
        case detail::kStartElementType:
          if (c.size >= detail::kMinStartElement) start_element(c);
          break;
        case detail::kEndElementType:
          end_element();
          break;
        default:
          break;
      }
      return true;
    });
    if (failure) return std::unexpected(*failure);
    return out_;
  }

 private:
  void start_element(const Chunk& c) {
    const std::string* found = detail::pool_text(pool_, le32(doc_, c.pos + 20));
    // An unresolved name becomes empty but is still pushed, so that its end tag has an entry to
    // pop.
    std::string name = found ? *found : std::string();
    if (is_activity(name)) {
      // Clears what the previous activity left, or its launcher mark and orientation would pass to
      // this one.
      activity_is_launcher_ = false;
      activity_orientation_.reset();
    }
    // Looks at all ancestors, since a category may lie deeper than directly under its activity.
    // The element itself is not on the stack yet.
    const bool inside_activity =
        std::any_of(stack_.begin(), stack_.end(), [](const std::string& e) { return is_activity(e); });
    detail::for_each_attribute(doc_, c, pool_, ids_, [&](Attribute&& a) { apply(name, inside_activity, a); });
    // The move comes last because apply() views name while the attributes are visited.
    stack_.push_back(std::move(name));
  }

  void end_element() {
    // An end without a matching start is ignored.
    if (stack_.empty()) return;
    std::string name = std::move(stack_.back());
    stack_.pop_back();
    // A launcher without a usable orientation leaves the result empty, so a later launcher can
    // still fill it; once set, it stays.
    if (is_activity(name) && activity_is_launcher_ && !out_.launcher_screen_orientation) {
      out_.launcher_screen_orientation = activity_orientation_;
    }
  }

  void apply(std::string_view element, bool inside_activity, const Attribute& a) {
    if (element == "manifest") {
      // A package attribute that is not text gives an empty name, distinct from none when the
      // attribute is absent.
      if (a.name == "package")
        out_.package_name = a.value.kind == AttrVal::Kind::Str ? a.value.str : std::string();
      else if (is(a, 0x0101021b, "versionCode"))
        out_.version_code = a.value.as_number();
      else if (is(a, 0x0101021c, "versionName"))
        out_.version_name = a.value;
    } else if (element == "uses-sdk") {
      if (is(a, 0x0101020c, "minSdkVersion"))
        out_.min_sdk_version = a.value.as_number();
      else if (is(a, 0x01010270, "targetSdkVersion"))
        out_.target_sdk_version = a.value.as_number();
    } else if (element == "application") {
      // The game hint only accumulates: a false isGame does not undo an appCategory of 0,
      // whichever comes first. The category must be an integer 0; text "0" does not count.
      if (is(a, 0x01010001, "label"))
        out_.label = a.value;
      else if (is(a, 0x01010002, "icon"))
        out_.icon = a.value;
      else if (is(a, 0x0101052c, "roundIcon"))
        out_.round_icon = a.value;
      else if (is(a, 0x010103f2, "isGame"))
        out_.game_hint |= a.value.as_bool().value_or(false);
      else if (is(a, 0x01010545, "appCategory"))
        out_.game_hint |= a.value == AttrVal::integer(0);
    } else if (is_activity(element)) {
      if (is(a, 0x0101001e, "screenOrientation")) activity_orientation_ = a.value.as_number();
    } else if (element == "category") {
      if (inside_activity && is(a, 0x01010003, "name") && a.value.kind == AttrVal::Kind::Str) {
        // Only marks the activity; the orientation is taken over in end_element().
        if (a.value.str == kLauncher) activity_is_launcher_ = true;
        // A leanback launcher counts as a launcher and also sets the game hint.
        if (a.value.str == kLeanbackLauncher) activity_is_launcher_ = out_.game_hint = true;
      }
    } else if (element == "uses-permission" || element == "uses-permission-sdk-23") {
      // The linear search drops duplicates while keeping first-seen order.
      if (is(a, 0x01010003, "name") && a.value.kind == AttrVal::Kind::Str && !a.value.str.empty() &&
          std::find(out_.permissions.begin(), out_.permissions.end(), a.value.str) == out_.permissions.end()) {
        out_.permissions.push_back(a.value.str);
      }
    } else if (element == "service") {
      if (is(a, 0x01010010, "permission")) {
        if (a.value.kind == AttrVal::Kind::Str && a.value.str == kBindAccessibility)
          out_.declares_accessibility_service = true;
      } else if (is(a, 0x0101058c, "foregroundServiceType")) {
        out_.declares_media_projection |= declares_media_projection(a.value);
      }
    }
  }

  // Accepts numeric flags and text. The number 34 (0x22) contains bit 0x20 and matches, as does
  // the text "34"; a text such as "camera|mediaProjection" matches by substring.
  static bool declares_media_projection(const AttrVal& v) {
    switch (v.kind) {
      case AttrVal::Kind::Ref:
      case AttrVal::Kind::Int:
        return v.num & kMediaProjectionBit;
      case AttrVal::Kind::Str:
        return (v.as_number().value_or(0) & kMediaProjectionBit) || v.str.find("mediaProjection") != std::string::npos;
      case AttrVal::Kind::Bool:
        return false;
    }
    return false;
  }

  Bytes doc_;
  ParsedManifest out_;
  StringPool pool_;
  // Resource ids, indexed by the same number as the attribute names in pool_.
  std::vector<uint32_t> ids_;
  // Names of the open elements, outermost first.
  std::vector<std::string> stack_;
  // These two describe the latest activity started and hold until the next one starts.
  bool activity_is_launcher_ = false;
  std::optional<uint32_t> activity_orientation_;
};

}  // namespace

ApkResult<ParsedManifest> parse_android_manifest(Bytes doc) { return ManifestReader(doc).run(); }

}  // namespace wevi_apk::axml
