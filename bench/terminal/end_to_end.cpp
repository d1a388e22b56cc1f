#include "terminal/end_to_end.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "terminal/terminal_links.hpp"
#include "zivara/pty/vt.hpp"

namespace wevi_bench::terminal {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kOutputBytes = 64u << 20;
constexpr int kOutputRounds = 3;
constexpr int kEchoChars = 1000;
constexpr int kEchoBlock = 40;  // keeps the line short of the right margin
constexpr auto kWaitLimit = 120s;
constexpr auto kIdlePoll = 500us;  // between the output waits' empty polls

// Marks the end of a command's output; the shell puts it together, so the
// echo of the typed line does not match it.
std::string marker_command(std::string_view tag) { return fmt::format("printf 'e2e-%s\\n' '{}'", tag); }
std::string marker_text(std::string_view tag) { return fmt::format("e2e-{}", tag); }

// Spins until `marker` has arrived: the bytes delivered until then; none when
// the link went down or the wait limit passed.
std::optional<std::uint64_t> wait_for_marker(TerminalLink& link, std::string_view marker) {
  const auto deadline = Clock::now() + kWaitLimit;
  std::string seen;
  std::uint64_t delivered = 0;
  while (true) {
    const std::size_t before = seen.size();
    if (!link.take_output(seen)) return std::nullopt;
    if (seen.size() == before) {
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(kIdlePoll);
      continue;
    }
    delivered += seen.size() - before;
    const std::size_t from = before > marker.size() ? before - marker.size() : 0;
    if (seen.find(marker, from) != std::string::npos) return delivered;
    if (seen.size() > 65536) seen.erase(0, seen.size() - marker.size());
  }
}

// Runs `command` and then the marker: the bytes delivered until the marker
// arrived; none when that failed.
std::optional<std::uint64_t> run_to_marker(TerminalLink& link, std::string_view command, std::string_view tag) {
  if (!link.type(fmt::format("{}; {}\n", command, marker_command(tag)))) return std::nullopt;
  return wait_for_marker(link, marker_text(tag));
}

struct OutputRound {
  double seconds = 0;
  std::uint64_t delivered = 0;  // what the multiplexer wrote to the terminal
};

// One run of the output command; none when it failed.
std::optional<OutputRound> output_round(TerminalLink& link, int round) {
  const auto t0 = Clock::now();
  const std::string writer = fmt::format("head -c {} /dev/zero | tr '\\0' y", kOutputBytes);
  const auto delivered = run_to_marker(link, writer, fmt::format("{}-done", round));
  if (!delivered) return std::nullopt;
  return OutputRound{std::chrono::duration<double>(Clock::now() - t0).count(), *delivered};
}

// A screen fed with everything a link delivers.
class ScreenMirror {
 public:
  explicit ScreenMirror(TerminalLink& link) : link_(link) {}
  TerminalLink& link() { return link_; }
  const wevi_zivara::pty::vt::VtScreenBuffer& screen() const { return screen_; }
  // Spins until `cond(screen)` holds; false when the link went down or the wait limit passed.
  template <class F>
  bool spin_until(F cond) {
    const auto deadline = Clock::now() + kWaitLimit;
    while (!cond(screen_)) {
      buf_.clear();
      if (!link_.take_output(buf_)) return false;
      if (!buf_.empty()) {
        screen_.feed(buf_);
      } else {
        if (Clock::now() > deadline) return false;
        std::this_thread::yield();
      }
    }
    return true;
  }

 private:
  TerminalLink& link_;
  wevi_zivara::pty::vt::VtScreenBuffer screen_{kCols, kRows};
  std::string buf_;
};

constexpr char32_t kPrompt[] = U"$ ";
constexpr std::uint16_t kPromptCols = 2;

// The cursor right after the prompt "$ " on an otherwise empty line.
bool at_empty_prompt(const wevi_zivara::pty::vt::VtScreenBuffer& s) {
  if (s.cursor_col() != kPromptCols) return false;
  const auto& row = s.row(s.cursor_row());
  for (std::size_t c = 0; c < row.size(); ++c)
    if (row[c].ch != (c < kPromptCols ? kPrompt[c] : U' ')) return false;
  return true;
}

// Sets the prompt and clears the screen, so that the mirror, which starts
// empty, holds what the far terminal shows.
bool prepare_prompt(ScreenMirror& m) { return m.link().type("PS1='$ '; clear\n") && m.spin_until(at_empty_prompt); }

// Types `n` letters at an empty prompt, adding each one's echo time (ms).
bool echo_block(ScreenMirror& m, int n, std::vector<double>& samples) {
  if (!m.link().type("\x15") || !m.spin_until(at_empty_prompt)) return false;
  const std::uint16_t row = m.screen().cursor_row();
  for (int i = 0; i < n; ++i) {
    const char c = static_cast<char>('a' + (samples.size() % 26));
    const std::uint16_t col = static_cast<std::uint16_t>(kPromptCols + i);
    const auto t0 = Clock::now();
    if (!m.link().type(std::string_view(&c, 1)) ||
        !m.spin_until([&](const auto& s) { return s.row(row)[col].ch == static_cast<char32_t>(c); }))
      return false;
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return true;
}

EchoLatency percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto at = [&](double p) { return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))]; };
  return {at(0.50), at(0.99)};
}

struct Side {
  const char* name = "";
  std::unique_ptr<TerminalLink> link;
  std::optional<double> best_output;
  std::optional<ScreenMirror> mirror;
  std::vector<double> echo;
  bool failed = false;

  void fail(const char* what) {
    std::fprintf(stderr, "%s: %s failed\n%s\n", name, what, link->describe().c_str());
    failed = true;
  }
  bool usable() const { return link && !failed; }
};

}  // namespace

std::uint64_t end_to_end_output_bytes() { return kOutputBytes; }

EndToEndFigures measure_end_to_end() {
  Side sides[2];
  sides[0].name = "ours";
  sides[0].link = open_our_terminal_link();
  sides[1].name = "ssh_tmux";
  sides[1].link = open_ssh_tmux_terminal_link();
  for (auto& s : sides)
    if (s.link && !run_to_marker(*s.link, "true", "ready")) s.fail("the first command");

  // Rounds alternate between the sides, so that both meet the same load.
  for (int round = 1; round <= kOutputRounds; ++round) {
    for (auto& s : sides) {
      if (!s.usable()) continue;
      const auto t = output_round(*s.link, round);
      if (!t) {
        s.fail("the output command");
        continue;
      }
      // The bytes delivered show how much of the output the multiplexer drew:
      // a round in which it skipped drawing shows here.
      std::printf("terminal_output/%s round %d: %.3f s, %.1f MB/s, %.2f MB delivered\n", s.name, round, t->seconds,
                  static_cast<double>(end_to_end_output_bytes()) / 1e6 / t->seconds,
                  static_cast<double>(t->delivered) / 1e6);
      s.best_output = std::min(s.best_output.value_or(t->seconds), t->seconds);
    }
  }

  for (auto& s : sides) {
    if (!s.usable()) continue;
    s.mirror.emplace(*s.link);
    if (!prepare_prompt(*s.mirror)) s.fail("setting the prompt");
  }
  for (int typed = 0; typed < kEchoChars; typed += kEchoBlock) {
    for (auto& s : sides)
      if (s.usable() && !echo_block(*s.mirror, std::min(kEchoBlock, kEchoChars - typed), s.echo)) s.fail("typing");
  }

  EndToEndFigures f;
  f.ours_output_s = sides[0].best_output;
  f.ssh_output_s = sides[1].best_output;
  if (sides[0].usable()) f.ours_echo = percentiles(sides[0].echo);
  if (sides[1].usable()) f.ssh_echo = percentiles(sides[1].echo);
  return f;
}

}  // namespace wevi_bench::terminal
