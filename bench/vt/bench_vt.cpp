// Feed throughput of the screen mirror against libvterm (vterm_input_write into its
// screen layer) on the same recorded output of real programs, and the time to snapshot
// the largest screen with a full snapshot's worth of scrollback.
#include <vterm.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/ratio_recorder.hpp"
#include "zivara/pty/vt.hpp"

namespace {

namespace vt = wevi_zivara::pty::vt;

// One recording of terminal output with the screen size it was made for; the size comes from the
// file's name, not from its bytes.
struct CorpusFile {
  std::string name;
  int cols = 0, rows = 0;
  std::string bytes;
};

// Read from disk on the first call and kept until the program ends, so the pointers that
// selected() hands out stay valid. Loading happens outside the timed loops.
const std::vector<CorpusFile>& corpus() {
  static const std::vector<CorpusFile> files = [] {
    std::vector<CorpusFile> out;
    // For example, ls_color.80x24.bin gives the name ls_color, 80 columns and 24 rows. Names of
    // another shape are skipped.
    const std::regex pattern(R"((.+)\.(\d+)x(\d+)\.bin)");
    for (const auto& entry : std::filesystem::directory_iterator(WEVI_PTY_CORPUS_DIR)) {
      std::smatch m;
      const std::string name = entry.path().filename().string();
      if (!std::regex_match(name, m, pattern)) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      out.push_back({m[1], std::stoi(m[2]), std::stoi(m[3]), std::string(std::istreambuf_iterator<char>(in), {})});
    }
    // Directory order is unspecified; sorting by name gives every run the same feed order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    if (out.empty()) std::abort();
    return out;
  }();
  return files;
}

std::vector<const CorpusFile*> selected(bool only_ls) {
  std::vector<const CorpusFile*> out;
  for (const auto& f : corpus())
    if (!only_ls || f.name == "ls_color") out.push_back(&f);
  return out;
}

std::size_t total_bytes(const std::vector<const CorpusFile*>& files) {
  std::size_t n = 0;
  for (const auto* f : files) n += f->bytes.size();
  return n;
}

// Each terminal keeps its state across iterations, as a session's mirror does.
void BM_mirror_feed(benchmark::State& state) {
  // Argument 1 picks the ls_color recording alone, 0 the whole corpus.
  const auto files = selected(state.range(0) == 1);
  std::vector<std::unique_ptr<vt::VtScreenBuffer>> mirrors;
  for (const auto* f : files)
    mirrors.push_back(
        std::make_unique<vt::VtScreenBuffer>(static_cast<std::uint16_t>(f->cols), static_cast<std::uint16_t>(f->rows)));
  for (auto _ : state) {
    for (std::size_t i = 0; i < files.size(); ++i) benchmark::DoNotOptimize(mirrors[i]->feed(files[i]->bytes));
  }
  // One iteration feeds every selected file once, so the bytes processed are iterations times
  // their sum.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(files)));
}

void BM_libvterm_feed(benchmark::State& state) {
  const auto files = selected(state.range(0) == 1);
  std::vector<VTerm*> terms;
  for (const auto* f : files) {
    // libvterm takes rows before columns, the reverse of VtScreenBuffer's constructor above.
    VTerm* t = vterm_new(f->rows, f->cols);
    vterm_set_utf8(t, 1);
    VTermScreen* screen = vterm_obtain_screen(t);
    vterm_screen_enable_altscreen(screen, 1);
    // The hard reset puts the screen layer into its starting state before any input reaches it.
    vterm_screen_reset(screen, 1);
    terms.push_back(t);
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < files.size(); ++i)
      benchmark::DoNotOptimize(vterm_input_write(terms[i], files[i]->bytes.data(), files[i]->bytes.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(files)));
  // Freeing a VTerm also frees the screen obtained from it.
  for (VTerm* t : terms) vterm_free(t);
}

// 500 x 240 full of coloured text, 400 rows of it in the scrollback.
void BM_snapshot_500x240(benchmark::State& state) {
  vt::VtScreenBuffer m(500, 240);
  std::string text;
  // Each pass prints 50 cells of 7 columns, 350 in all, so no line wraps at 500. The 640 lines and
  // the final line break push 401 rows off a 240-row screen.
  for (int r = 0; r < 640; ++r) {
    text += "\x1b[3" + std::to_string(r % 8) + "m";
    for (int c = 0; c < 50; ++c)
      text += "cell" + std::to_string(c % 10) + "\x1b[1mX\x1b[0m\x1b[4" + std::to_string(c % 8) + "m ";
    text += "\x1b[0m\r\n";
  }
  m.feed(text);
  // A shorter scrollback would make the snapshot smaller than the one this benchmark is meant to
  // time, so it stops here.
  if (m.scrollback().size() < 400) std::abort();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string snap = m.serialize_ansi_snapshot();
    bytes = snap.size();
    benchmark::DoNotOptimize(snap.data());
  }
  state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_mirror_feed)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_libvterm_feed)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_snapshot_500x240)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  // The recorder has to see the runs before any ratio can be printed.
  benchmark::RunSpecifiedBenchmarks(&rec);
  // These strings are the registered function name plus its Arg value, so they must change along
  // with the BENCHMARK lines.
  rec.print_ratio("vt_feed_vs_libvterm", "BM_libvterm_feed/0", "BM_mirror_feed/0");
  rec.print_ratio("vt_feed_ls_color_vs_libvterm", "BM_libvterm_feed/1", "BM_mirror_feed/1");
  benchmark::Shutdown();
  return 0;
}
