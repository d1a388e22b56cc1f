#include "cli/auth/device.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <charconv>
#include <cstdint>
#include <cstdio>

#include "proto/cloud_util/digest.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/vault/os.hpp"

extern char** environ;

namespace wevi_cli::auth {

namespace fs = std::filesystem;
namespace uni = wevi_proto::unicode;

namespace {

constexpr std::string_view kSasLabel = "wevi-qr-sas:";
static_assert(kSasLabel.size() == 12 && kSasLabel.back() == ':');

std::optional<std::string> host_name_from(std::optional<std::string> value) {
  if (!value || !uni::is_valid_utf8(*value)) return std::nullopt;
  const auto cut = first_chars(uni::trim_white_space(*value), kMaxHostNameChars);
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

// The program's standard output; its standard input empty, its standard error dropped,
// its exit status ignored. None when it cannot be started.
std::optional<std::string> program_output(const std::string& program) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string name = program;
  char* argv[] = {name.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, name.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::optional<std::string> text;
  if (spawned == 0) {
    text.emplace();
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text->append(buf, static_cast<std::size_t>(n));
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(out[0]);
  return text;
}

bool writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }
bool owned_acceptably(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// A folder the agent may be taken from: owned by root or us, not writable by the group or
// others.
bool safe_folder(const fs::path& dir) {
  struct stat st{};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && owned_acceptably(st) && !writable_by_others(st);
}

bool acceptable_agent(const fs::path& candidate) {
  struct stat st{};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!owned_acceptably(st) || writable_by_others(st) || ::access(candidate.c_str(), X_OK) != 0) return false;
  // The folder it is listed in and, behind a link, the folder of the file itself.
  std::error_code ec;
  const auto real = fs::canonical(candidate, ec);
  return !ec && safe_folder(candidate.parent_path()) && safe_folder(real.parent_path());
}

}  // namespace

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::string detect_cli_hostname(const HostNameSources& sources) {
  for (const char* name : {"HOSTNAME", "COMPUTERNAME"})
    if (auto found = host_name_from(sources.env(name))) return std::move(*found);
  if (auto found = host_name_from(wevi_zivara::vault::read_whole_text(sources.hostname_file))) return std::move(*found);
  if (auto found = host_name_from(program_output(sources.hostname_program))) return std::move(*found);
  return "wevi-cli-host";
}

std::string compute_cli_sas_code_6(std::string_view first, std::string_view second) {
  std::string text(kSasLabel);
  text.append(first).append(":").append(second);
  const auto hex = wevi_proto::cloud::sha256_hex_str(text);
  std::uint32_t value = 0;
  std::from_chars(hex.data(), hex.data() + 8, value, 16);
  char code[8];
  std::snprintf(code, sizeof code, "%06u", value % 1000000u);
  return code;
}

AgentSearch AgentSearch::for_this_process(const EnvLookup& env) {
  AgentSearch search;
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) search.exe_dir = exe.parent_path();
  if (auto home = env("HOME")) search.home = fs::path(*home);
  search.as_root = ::geteuid() == 0;
  return search;
}

std::optional<fs::path> find_sibling_agent_binary(const AgentSearch& search) {
  std::vector<fs::path> dirs;
  if (search.exe_dir) dirs.push_back(*search.exe_dir);
  dirs.insert(dirs.end(), search.system_dirs.begin(), search.system_dirs.end());
  if (search.home && !search.as_root) dirs.push_back(*search.home / ".local" / "bin");
  for (const auto& dir : dirs)
    if (auto candidate = dir / kAgentProgramName; acceptable_agent(candidate)) return candidate;
  return std::nullopt;
}

}  // namespace wevi_cli::auth
