// Bytes as the session file the agent program leaves: reading it either refuses it with a
// reason, or gives a session that, once stored (as it is when its lease checks out), loads
// back equal to what was read.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/auth/agent_session.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_cli_agent_session {

namespace fs = std::filesystem;

fs::path g_root;

WEVI_FUZZ_INITIALIZE(fuzz_cli_agent_session)(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "fuzz-agent-session-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  g_root = pattern;
  fs::create_directory(g_root / "agent");
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  });
  return 0;
}

WEVI_FUZZ_TARGET(fuzz_cli_agent_session)(const std::uint8_t* data, std::size_t size) {
  const auto agent = g_root / "agent", saved = g_root / "data";
  {
    std::ofstream out(agent / "cloud_session.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ec;
  fs::remove(saved / "cloud_session.json", ec);
  const auto imported = wevi_cli::auth::read_agent_session(agent);
  if (!imported) {
    if (imported.error().empty()) std::abort();
    return 0;
  }
  if (!wevi_zivara::cloud::save_cloud_session(saved, *imported)) std::abort();
  const auto loaded = wevi_zivara::cloud::load_cloud_session(saved);
  if (!loaded || !(*loaded == *imported)) std::abort();
  return 0;
}

}  // namespace fuzz_cli_agent_session
