// The screen and input sub-commands: snap, click, drag, scroll, key and type.
#include <cmath>

#include "cli/args/scan.hpp"
#include "cli/args/zivara.hpp"

namespace wevi_cli::args {

namespace {

using detail::fail;
using detail::Fault;
using detail::Scan;

// "-5" or "-.5" is a coordinate, not an option.
bool negative_number(std::string_view arg) {
  return arg.size() >= 2 && arg[0] == '-' && ((arg[1] >= '0' && arg[1] <= '9') || arg[1] == '.');
}

Fault coordinate(std::string_view arg, std::vector<double>& out) {
  const auto v = read_float(arg);
  if (!v) return "invalid coordinate '" + std::string(arg) + "'";
  out.push_back(*v);
  return std::nullopt;
}

// The options of click, drag and scroll besides their own; false for another word.
bool pointer_option(Scan& s, zivara::PointerTail& tail, Fault& fault) {
  const auto w = s.word();
  if (w == "--coord-space") {
    std::optional<std::string> space;
    fault = s.text(space, "--coord-space");
    if (space) tail.coord_space = std::move(*space);
  } else if (w == "--token" || w == "--snapshot-token")
    fault = s.text(tail.snapshot_token, "--token");
  else if (w == "--after-snap")
    fault = s.text(tail.after_snap, "--after-snap");
  else if (w == "--observe-ms")
    fault = s.duration(tail.observe_ms, "--observe-ms", false);
  else if (w == "--host")
    fault = s.text(tail.host, "--host");
  else if (w == "--json")
    tail.json = true;
  else
    return false;
  return true;
}

Parsed<ZivaraCommand> parse_snap(Words args) {
  zivara::Snap snap;
  for (Scan s{args, "snap"}; s.more(); ++s.i) {
    const auto w = s.word();
    Fault fault;
    if (s.is_help()) return zivara::Help{};
    if (w == "-o" || w == "--output") {
      fault = s.text(snap.output, "-o");
    } else if (w == "--host") {
      fault = s.text(snap.host, "--host");
    } else if (w == "--rect") {
      std::optional<std::string> value;
      fault = s.text(value, "--rect");
      if (!fault) {
        auto rect = parse_rect_arg(*value);
        if (!rect) return fail(rect.error());
        snap.rect = *rect;
      }
    } else if (w == "--max-edge") {
      std::optional<std::string> value;
      fault = s.text(value, "--max-edge");
      if (!fault) {
        const auto edge = read_unsigned(*value, 0xFFFFFFFFu);
        if (!edge) return fail("invalid --max-edge '" + *value + "'");
        snap.max_edge = static_cast<std::uint32_t>(*edge);
      }
    } else if (w == "--parent-token") {
      fault = s.text(snap.parent_token, "--parent-token");
    } else if (w == "--json") {
      snap.json = true;
    } else {
      fault = s.unknown();
    }
    if (fault) return fail(std::move(*fault));
  }
  return snap;
}

Parsed<ZivaraCommand> parse_click(Words args) {
  zivara::Click click;
  std::vector<double> coords;
  for (Scan s{args, "click"}; s.more(); ++s.i) {
    const auto w = s.word();
    Fault fault;
    if (negative_number(s.arg()))
      fault = coordinate(s.arg(), coords);
    else if (s.is_help())
      return zivara::Help{};
    else if (w == "--left" || w == "--right" || w == "--middle")
      click.button = std::string(w.substr(2));
    else if (w == "--double")
      click.double_click = true;
    else if (pointer_option(s, click, fault)) {
    } else if (s.is_option())
      fault = s.unknown();
    else
      fault = coordinate(s.arg(), coords);
    if (fault) return fail(std::move(*fault));
  }
  if (coords.size() != 2) return fail("usage: wevi remote click <x> <y> [options]");
  click.x = coords[0];
  click.y = coords[1];
  return click;
}

Parsed<ZivaraCommand> parse_drag(Words args) {
  zivara::Drag drag;
  std::vector<double> coords;
  for (Scan s{args, "drag"}; s.more(); ++s.i) {
    Fault fault;
    if (negative_number(s.arg())) {
      fault = coordinate(s.arg(), coords);
    } else if (s.is_help()) {
      return zivara::Help{};
    } else if (s.word() == "--duration-ms") {
      std::optional<std::uint64_t> ms;
      fault = s.duration(ms, "--duration-ms", false);
      if (ms) drag.duration_ms = *ms;
    } else if (pointer_option(s, drag, fault)) {
    } else if (s.is_option()) {
      fault = s.unknown();
    } else {
      fault = coordinate(s.arg(), coords);
    }
    if (fault) return fail(std::move(*fault));
  }
  if (coords.size() != 4) return fail("usage: wevi remote drag <x1> <y1> <x2> <y2> [options]");
  drag.x1 = coords[0];
  drag.y1 = coords[1];
  drag.x2 = coords[2];
  drag.y2 = coords[3];
  return drag;
}

Parsed<ZivaraCommand> parse_scroll(Words args) {
  zivara::Scroll scroll;
  std::vector<double> coords;
  std::optional<double> dx, dy;
  bool unit_chosen = false;
  for (Scan s{args, "scroll"}; s.more(); ++s.i) {
    const auto w = s.word();
    Fault fault;
    if (negative_number(s.arg())) {
      fault = coordinate(s.arg(), coords);
    } else if (s.is_help()) {
      return zivara::Help{};
    } else if (w == "--dx" || w == "--dy") {
      std::optional<std::string> value;
      fault = s.text(value, w);
      if (!fault) {
        const auto v = read_float(*value);
        if (!v) return fail("invalid " + std::string(w) + " '" + *value + "'");
        (w == "--dx" ? dx : dy) = *v;
      }
    } else if (w == "--pixels" || w == "--ticks") {
      scroll.unit = std::string(w.substr(2));
      unit_chosen = true;
    } else if (pointer_option(s, scroll, fault)) {
    } else if (s.is_option()) {
      fault = s.unknown();
    } else {
      fault = coordinate(s.arg(), coords);
    }
    if (fault) return fail(std::move(*fault));
  }
  if (coords.size() != 2) return fail("usage: wevi remote scroll <x> <y> [--dx 0] [--dy -5] [--pixels|--ticks]");
  scroll.x = coords[0];
  scroll.y = coords[1];
  // A large wheel distance without a chosen unit means pixels (a NaN compares false).
  if (dy && !unit_chosen && std::fabs(*dy) >= 40) scroll.unit = "pixels";
  scroll.dy = dy.value_or(scroll.unit == "pixels" ? -360.0 : -3.0);
  scroll.dx = dx.value_or(0.0);
  return scroll;
}

Parsed<ZivaraCommand> parse_key(Words args) {
  zivara::Key key;
  std::optional<std::string> chord;
  for (Scan s{args, "key"}; s.more(); ++s.i) {
    const auto w = s.word();
    Fault fault;
    if (s.is_help()) return zivara::Help{};
    if (w == "--modifiers") {
      std::optional<std::string> value;
      fault = s.text(value, "--modifiers");
      for (std::size_t start = 0; !fault;) {
        const auto comma = value->find(',', start);
        const auto piece = trim(std::string_view(*value).substr(start, comma - start));
        if (!piece.empty()) key.modifiers.emplace_back(piece);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (w == "--after-snap") {
      fault = s.text(key.after_snap, "--after-snap");
    } else if (w == "--observe-ms") {
      fault = s.duration(key.observe_ms, "--observe-ms", false);
    } else if (w == "--host") {
      fault = s.text(key.host, "--host");
    } else if (w == "--json") {
      key.json = true;
    } else if (s.is_option()) {
      fault = s.unknown();
    } else if (chord) {
      fault = "unexpected extra argument '" + std::string(s.arg()) + "' for 'wevi remote key'";
    } else {
      chord = std::string(s.arg());
    }
    if (fault) return fail(std::move(*fault));
  }
  if (!chord) return fail("usage: wevi remote key <chord> [--modifiers ctrl,shift] [--after-snap <path>]");
  key.chord = std::move(*chord);
  return key;
}

Parsed<ZivaraCommand> parse_type(Words args) {
  zivara::Type type;
  std::vector<std::string_view> words;
  bool words_only = false;
  for (Scan s{args, "type"}; s.more(); ++s.i) {
    const auto w = s.word();
    Fault fault;
    if (words_only) {
      words.push_back(s.arg());
      continue;
    }
    if (s.arg() == "--") {
      words_only = true;
    } else if (s.is_help()) {
      return zivara::Help{};
    } else if (w == "--paste") {
      type.paste = true;
    } else if (w == "--crlf") {
      type.crlf = type.paste = true;
    } else if (w == "--restore-clipboard") {
      type.restore_clipboard = type.paste = true;
    } else if (w == "--enter") {
      type.enter = true;
    } else if (w == "--sync-delay-ms") {
      fault = s.duration(type.sync_delay_ms, "--sync-delay-ms", false);
      type.paste = true;
    } else if (w == "--after-snap") {
      fault = s.text(type.after_snap, "--after-snap");
    } else if (w == "--observe-ms") {
      fault = s.duration(type.observe_ms, "--observe-ms", false);
    } else if (w == "--host") {
      fault = s.text(type.host, "--host");
    } else if (w == "--json") {
      type.json = true;
    } else if (s.is_option()) {
      fault = s.unknown();
    } else {
      words.push_back(s.arg());
    }
    if (fault) return fail(std::move(*fault));
  }
  if (words.empty()) return fail("usage: wevi remote type <text> [--paste] [--crlf] [--enter]");
  for (std::size_t n = 0; n < words.size(); ++n) {
    if (n > 0) type.text += ' ';
    type.text += words[n];
  }
  return type;
}

}  // namespace

std::optional<Parsed<ZivaraCommand>> parse_screen_subcommand(std::string_view word, Words args) {
  if (word == "snap" || word == "screenshot") return parse_snap(args);
  if (word == "click") return parse_click(args);
  if (word == "drag") return parse_drag(args);
  if (word == "scroll") return parse_scroll(args);
  if (word == "key") return parse_key(args);
  if (word == "type") return parse_type(args);
  return std::nullopt;
}

}  // namespace wevi_cli::args
