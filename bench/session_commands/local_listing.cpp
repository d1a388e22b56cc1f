#include "session_commands/local_listing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "app/commands/session/file_commands.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "support/temp_files.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_bench::session_commands {
namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 100'000;
constexpr const char* kOurs = "list_local_files/100000";
constexpr const char* kPeer = "ls_la/100000";

// The folder (one entry in ten a folder, the files a few bytes each), and
// the command installed in a dispatcher over an application state.
struct ListingRig {
  ListingRig() {
    fs::create_directories(folder);
    char name[32];
    for (int i = 0; i < kEntries; ++i) {
      std::snprintf(name, sizeof name, i % 2 ? "File-%06d.txt" : "file-%06d.dat", i);
      if (i % 10 == 0) {
        fs::create_directory(folder / name);
        continue;
      }
      const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, name, 8) != 8) std::abort();
      ::close(fd);
    }
    wevi_zivara_app_lib::AppStateOptions o;
    o.host_options.lan_discovery = false;
    o.host_options.port_mapper = [](std::uint16_t, wevi_zivara::rt::WatchReceiver<bool>) {};
    state = wevi_zivara_app_lib::ZivaraAppState::with_data_dir_opts(dir.path() / "app", false, o);
    dispatcher.manage_state(state);
    wevi_zivara_app_lib::commands::SessionEnv env;
    env.runtime = runtime.executor();
    if (!wevi_zivara_app_lib::commands::install_session_file_commands(dispatcher, env)) std::abort();
  }
  // One listing through the dispatcher, as the page asks for it: the size of its JSON answer.
  std::size_t list() {
    auto answered = std::make_shared<std::promise<wevi_zivara_app_lib::ipc::Answer>>();
    auto got = answered->get_future();
    wevi_zivara_app_lib::ipc::Invoke inv;
    inv.command = "list_local_files";
    inv.payload = wevi_zivara_app_lib::ipc::Payload::from_json("{\"path\":\"" + folder.string() + "\"}");
    inv.reply = wevi_zivara_app_lib::ipc::Reply(
        [answered](wevi_zivara_app_lib::ipc::Answer a) { answered->set_value(std::move(a)); });
    (void)dispatcher.dispatch(inv);
    const auto a = got.get();
    return a.kind == wevi_zivara_app_lib::ipc::Answer::Kind::Json ? a.text.size() : 0;
  }

  wevi_test::TempDir dir;
  fs::path folder = dir.path() / "many";
  wevi_zivara::rt::Runtime runtime{2};
  std::shared_ptr<wevi_zivara_app_lib::ZivaraAppState> state;
  wevi_zivara_app_lib::ipc::Dispatcher dispatcher{runtime.executor()};
};

ListingRig& rig() {
  static ListingRig r;
  return r;
}

void BM_list_local_files(benchmark::State& state) {
  ListingRig& r = rig();
  for (auto _ : state)
    if (r.list() < kEntries * 50u) state.SkipWithError("listing failed");
}

void BM_ls_la(benchmark::State& state) {
  const std::string cmd = "LC_ALL=C ls -la '" + rig().folder.string() + "' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ls failed");
}

}  // namespace

void register_local_listing() {
  // The peer first, so that both see the folder's metadata cached.
  benchmark::RegisterBenchmark(kPeer, BM_ls_la)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);
  benchmark::RegisterBenchmark(kOurs, BM_list_local_files)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);
}

void print_local_listing_ratio(const RatioRecorder& rec) {
  rec.print_ratio("list_local_files_vs_ls", std::string(kPeer) + "/iterations:8/real_time",
                  std::string(kOurs) + "/iterations:8/real_time");
}

}  // namespace wevi_bench::session_commands
