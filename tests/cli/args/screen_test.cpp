// The screen and input sub-commands: snap, click, drag, scroll, key and type.
#include <gtest/gtest.h>

#include <cmath>

#include "cli/args/zivara.hpp"
#include "grammar_support.hpp"

namespace wevi_cli::args::screen_test {

Parsed<ZivaraCommand> parse(const Argv& a) { return parse_zivara_subcommand(a); }

template <class T>
T record(const Argv& a) {
  const auto parsed = parse(a);
  if (!parsed || !std::holds_alternative<T>(*parsed)) {
    ADD_FAILURE() << testing::PrintToString(a.texts) << ": " << error_of(parsed);
    return T{};
  }
  return std::get<T>(*parsed);
}

TEST(ScreenGrammar, Snap) {
  EXPECT_EQ(record<zivara::Snap>({"snap"}), zivara::Snap{});
  EXPECT_TRUE(record<zivara::Snap>({"screenshot", "--json"}).json);
  const auto s = record<zivara::Snap>(
      {"snap", "-o", "/tmp/s1", "--max-edge", "1280", "--rect", "1,2,3,4", "--parent-token=p", "--host", "h"});
  EXPECT_EQ(s, (zivara::Snap{"h", "/tmp/s1", Rect{1, 2, 3, 4}, 1280, "p", false}));
  EXPECT_EQ(record<zivara::Snap>({"snap", "--max-edge", "+64"}).max_edge, 64u);
  EXPECT_EQ(record<zivara::Snap>({"snap", "--output=o.png"}).output, "o.png");
  const struct {
    Argv args;
    const char* message;
  } errors[] = {
      {{"snap", "capture1"}, "unknown option 'capture1' for 'wevi remote snap'"},
      {{"screenshot", "x=1"}, "unknown option 'x' for 'wevi remote snap'"},
      {{"snap", "--max-edge", "-1"}, "invalid --max-edge '-1'"},
      {{"snap", "--max-edge", "4294967296"}, "invalid --max-edge '4294967296'"},
      {{"snap", "--max-edge", " 5"}, "invalid --max-edge ' 5'"},
      {{"snap", "--rect", "0,0,0,10"}, "rect.width '0' must be > 0 in '0,0,0,10'"},
      {{"snap", "--output"}, "missing value after '-o'"},
  };
  for (const auto& e : errors) EXPECT_EQ(error_of(parse(e.args)), e.message) << testing::PrintToString(e.args.texts);
}

TEST(ScreenGrammar, ClickCoordinatesAndButtons) {
  const auto c = record<zivara::Click>({"click", "100", "200"});
  EXPECT_EQ(c.x, 100);
  EXPECT_EQ(c.y, 200);
  EXPECT_EQ(c.button, "left");
  EXPECT_EQ(c.coord_space, "snapshot");
  EXPECT_FALSE(c.double_click);
  const struct {
    Argv args;
    double x, y;
  } coords[] = {
      {{"click", "-5", "10"}, -5, 10},  {{"click", "-.5", "1"}, -0.5, 1}, {{"click", "1e2", "3"}, 100, 3},
      {{"click", "+.5", "5."}, 0.5, 5}, {{"click", "1", "-1e1"}, 1, -10}, {{"click", "--json", "-7", "8"}, -7, 8},
  };
  for (const auto& c2 : coords) {
    const auto r = record<zivara::Click>(c2.args);
    EXPECT_EQ(r.x, c2.x) << testing::PrintToString(c2.args.texts);
    EXPECT_EQ(r.y, c2.y) << testing::PrintToString(c2.args.texts);
  }
  EXPECT_TRUE(std::isinf(record<zivara::Click>({"click", "INF", "1"}).x));
  EXPECT_TRUE(std::isnan(record<zivara::Click>({"click", "nan", "1"}).x));
  EXPECT_EQ(record<zivara::Click>({"click", "--right", "--middle", "1", "2"}).button, "middle");
  const auto full = record<zivara::Click>({"click", "1", "2", "--double", "--coord-space", "monitor", "--token", "t",
                                           "--after-snap", "a.png", "--observe-ms", "1s", "--host", "h", "--json"});
  EXPECT_TRUE(full.double_click);
  EXPECT_EQ(full.coord_space, "monitor");
  EXPECT_EQ(full.snapshot_token, "t");
  EXPECT_EQ(full.after_snap, "a.png");
  EXPECT_EQ(full.observe_ms, 1000u);
  EXPECT_EQ(full.host, "h");
  EXPECT_TRUE(full.json);
  EXPECT_EQ(record<zivara::Click>({"click", "--snapshot-token=s", "1", "2"}).snapshot_token, "s");
  const char* usage = "usage: wevi remote click <x> <y> [options]";
  const struct {
    Argv args;
    const char* message;
  } errors[] = {
      {{"click", "10"}, usage},
      {{"click", "1", "2", "3"}, usage},
      {{"click"}, usage},
      {{"click", "-5x", "1"}, "invalid coordinate '-5x'"},
      {{"click", "abc", "1"}, "invalid coordinate 'abc'"},
      {{"click", "nan(1)", "1"}, "invalid coordinate 'nan(1)'"},
      {{"click", "0x10", "1"}, "invalid coordinate '0x10'"},
      {{"click", "-x", "1"}, "unknown option '-x' for 'wevi remote click'"},
      {{"click", "1", "2", "--observe-ms", "-1"}, "invalid duration '-1' (examples: 500ms, 30s, 5m)"},
  };
  for (const auto& e : errors) EXPECT_EQ(error_of(parse(e.args)), e.message) << testing::PrintToString(e.args.texts);
}

TEST(ScreenGrammar, DragAndScroll) {
  const auto d = record<zivara::Drag>({"drag", "0", "0", "100", "-100"});
  EXPECT_EQ(d.duration_ms, 250u);
  EXPECT_EQ(d.y2, -100);
  EXPECT_EQ(record<zivara::Drag>({"drag", "1", "2", "3", "4", "--duration-ms", "1s"}).duration_ms, 1000u);
  EXPECT_EQ(error_of(parse(Argv{"drag", "1", "2", "3"})), "usage: wevi remote drag <x1> <y1> <x2> <y2> [options]");
  const struct {
    Argv args;
    std::string unit;
    double dx, dy;
  } scrolls[] = {
      {{"scroll", "10", "10"}, "ticks", 0, -3},
      {{"scroll", "10", "10", "--pixels"}, "pixels", 0, -360},
      {{"scroll", "10", "10", "--dy", "120"}, "pixels", 0, 120},
      {{"scroll", "10", "10", "--dy", "-39.5"}, "ticks", 0, -39.5},
      {{"scroll", "10", "10", "--dy", "-40"}, "pixels", 0, -40},
      {{"scroll", "10", "10", "--dy", "120", "--ticks"}, "ticks", 0, 120},
      {{"scroll", "10", "10", "--ticks", "--pixels", "--dx=2"}, "pixels", 2, -360},
      {{"scroll", "--dx", "-5", "1", "2"}, "ticks", -5, -3},
  };
  for (const auto& s : scrolls) {
    const auto r = record<zivara::Scroll>(s.args);
    EXPECT_EQ(r.unit, s.unit) << testing::PrintToString(s.args.texts);
    EXPECT_EQ(r.dx, s.dx) << testing::PrintToString(s.args.texts);
    EXPECT_EQ(r.dy, s.dy) << testing::PrintToString(s.args.texts);
  }
  const auto nan_dy = record<zivara::Scroll>({"scroll", "1", "2", "--dy", "nan"});
  EXPECT_EQ(nan_dy.unit, "ticks");
  EXPECT_TRUE(std::isnan(nan_dy.dy));
  EXPECT_EQ(error_of(parse(Argv{"scroll", "1", "2", "--dx", "abc"})), "invalid --dx 'abc'");
  EXPECT_EQ(error_of(parse(Argv{"scroll", "1", "2", "--dy="})), "invalid --dy ''");
  EXPECT_EQ(error_of(parse(Argv{"scroll", "1"})),
            "usage: wevi remote scroll <x> <y> [--dx 0] [--dy -5] [--pixels|--ticks]");
}

TEST(ScreenGrammar, KeyAndType) {
  const auto k = record<zivara::Key>({"key", "ctrl+c", "--modifiers", "shift, ,alt", "--modifiers=meta"});
  EXPECT_EQ(k.chord, "ctrl+c");
  EXPECT_EQ(k.modifiers, (std::vector<std::string>{"shift", "alt", "meta"}));
  EXPECT_EQ(error_of(parse(Argv{"key", "a", "b"})), "unexpected extra argument 'b' for 'wevi remote key'");
  EXPECT_EQ(error_of(parse(Argv{"key"})),
            "usage: wevi remote key <chord> [--modifiers ctrl,shift] [--after-snap <path>]");
  EXPECT_EQ(error_of(parse(Argv{"key", "-"})), "unknown option '-' for 'wevi remote key'");
  EXPECT_EQ(error_of(parse(Argv{"key", "-5"})), "unknown option '-5' for 'wevi remote key'");

  EXPECT_EQ(record<zivara::Type>({"type", "hello", "world"}).text, "hello world");
  EXPECT_EQ(record<zivara::Type>({"type", "a=b", "c"}).text, "a=b c");
  EXPECT_EQ(record<zivara::Type>({"type", ""}).text, "");
  const auto dashed = record<zivara::Type>({"type", "--", "-n", "--json"});
  EXPECT_EQ(dashed.text, "-n --json");
  EXPECT_FALSE(dashed.json);
  const auto crlf = record<zivara::Type>({"type", "--crlf", "x"});
  EXPECT_TRUE(crlf.crlf && crlf.paste);
  const auto delay = record<zivara::Type>({"type", "--sync-delay-ms", "200", "x"});
  EXPECT_EQ(delay.sync_delay_ms, 200u);
  EXPECT_TRUE(delay.paste);
  const auto restore = record<zivara::Type>({"type", "--restore-clipboard", "x"});
  EXPECT_TRUE(restore.restore_clipboard && restore.paste);
  const auto enter = record<zivara::Type>({"type", "--enter", "x"});
  EXPECT_TRUE(enter.enter);
  EXPECT_FALSE(enter.paste);
  const char* usage = "usage: wevi remote type <text> [--paste] [--crlf] [--enter]";
  EXPECT_EQ(error_of(parse(Argv{"type", "--"})), usage);
  EXPECT_EQ(error_of(parse(Argv{"type"})), usage);
  EXPECT_EQ(error_of(parse(Argv{"type", "-n"})), "unknown option '-n' for 'wevi remote type'");
}

}  // namespace wevi_cli::args::screen_test
