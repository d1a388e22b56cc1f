// Enumerations inside lists, optional values and maps keep their names in
// every form (the value and debug forms once fell back to the number).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proto/json/record.hpp"

namespace enum_container_test {

// A record that holds one enumeration in a list, an optional value and a map goes through the text
// writer, the value writer and reader, and the debug form, and the lower-case names must come out
// of both writers and the capitalised ones out of the debug form.
enum class Shade : std::uint8_t { Light, Dark };
WEVI_JSON_ENUM(Shade);
WEVI_JSON_ENUM_IMPL(Shade, "light", "dark")

struct Palette {
  std::vector<Shade> shades;
  std::optional<Shade> accent;
  std::map<std::string, Shade> named;
  friend bool operator==(const Palette&, const Palette&) = default;
};
WEVI_JSON_RECORD(Palette);
WEVI_JSON_RECORD_IMPL(Palette, "Palette", wevi_proto::json::Positional::No,
                      wevi_proto::json::required("shades", &Palette::shades),
                      wevi_proto::json::optional("accent", &Palette::accent),
                      wevi_proto::json::required("named", &Palette::named))

TEST(JsonEnumInContainers, EveryFormUsesTheNames) {
  const Palette p{{Shade::Dark, Shade::Light}, Shade::Dark, {{"bg", Shade::Light}}};
  EXPECT_EQ(wevi_proto::json::write_text(p), R"({"shades":["dark","light"],"accent":"dark","named":{"bg":"light"}})");
  // The value form sorts its keys, so "accent" comes first although "shades" is declared first.
  // Elements of the list keep their own order in every form.
  EXPECT_EQ(wevi_proto::json::dump_value(wevi_proto::json::write_value(p)),
            R"({"accent":"dark","named":{"bg":"light"},"shades":["dark","light"]})");
  EXPECT_EQ(wevi_proto::json::read_value<Palette>(wevi_proto::json::write_value(p)), p);
  EXPECT_EQ(wevi_proto::json::debug_text(p),
            R"(Palette { shades: [Dark, Light], accent: Some(Dark), named: {"bg": Light} })");
}

}  // namespace enum_container_test
