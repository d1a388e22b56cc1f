// The working-directory text of a command request, as the controller sends it, through
// the normalisation and the checks before anything starts. The input is lines: all but
// the last are environment entries NAME=VALUE, the last is the requested directory.
// Checked: no crash; a text without '%', '~' or ':' comes back trimmed and unchanged;
// an unknown reference stays as it was; a success names an existing directory that is
// the normalised text (or home for a blank request); a failure names the trimmed
// request; a NUL byte is refused before any lookup.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/fuzz_target.hpp"
#include "zivara/pty/exec.hpp"

namespace fuzz_exec_cwd {

namespace {

using namespace wevi_zivara::pty;

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A home with one subfolder for the whole run, removed when the process exits.
struct FuzzHome {
  std::filesystem::path path;
  FuzzHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-exec-cwd-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
    std::filesystem::create_directory(path / "work");
  }
  ~FuzzHome() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& home() {
  static const FuzzHome h;
  return h.path;
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_exec_cwd)(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ProcessEnv env;
  const auto last = input.rfind('\n');
  if (last != std::string_view::npos) {
    std::string_view entries = input.substr(0, last);
    input.remove_prefix(last + 1);
    while (!entries.empty()) {
      const auto end = entries.find('\n');
      const std::string_view entry = entries.substr(0, end);
      // Entries of a real environment hold no NUL byte.
      const auto eq = entry.find('=');
      if (eq != std::string_view::npos && eq > 0 && entry.find('\0') == std::string_view::npos)
        env.vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
      entries.remove_prefix(end == std::string_view::npos ? entries.size() : end + 1);
    }
  }
  const std::string cwd(input);
  const std::filesystem::path& h = home();

  const std::string norm = normalize_exec_cwd_string(cwd, h, env);
  const std::string_view t = trimmed(cwd);
  if (t.empty() && !norm.empty()) std::abort();
  if (t.find_first_of("%~:") == std::string_view::npos && norm != t) std::abort();
  // A reference to a name nobody has (no variable, not HOME or USERPROFILE) stays literal.
  if (env.vars.empty() && t.find('%') != std::string_view::npos && t.find_first_of("~:") == std::string_view::npos) {
    const std::string lower = [&] {
      std::string s(t);
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    }();
    if (lower.find("%home%") == std::string::npos && lower.find("%userprofile%") == std::string::npos && norm != t)
      std::abort();
  }

  const auto dir = resolve_and_validate_exec_cwd(cwd, h, env);
  if (t.empty()) {
    if (!dir || *dir != h) std::abort();
  } else if (dir) {
    std::error_code ec;
    if (*dir != std::filesystem::path(norm) || !std::filesystem::is_directory(*dir, ec)) std::abort();
  } else if (dir.error() !=
             "INVALID_ARGUMENT: working directory '" + std::string(t) + "' does not exist or is not a directory") {
    std::abort();
  }

  env.vars["HOME"] = h.string();
  const auto launch = build_stateless_login_command(env, "true", {"x"}, std::nullopt, cwd, {});
  if (cwd.find('\0') != std::string::npos) {
    if (launch || !launch.error().starts_with("INVALID_ARGUMENT: ")) std::abort();
  } else if (launch) {
    std::error_code ec;
    if (!std::filesystem::is_directory(launch->cwd, ec)) std::abort();
  } else if (!launch.error().starts_with("INVALID_ARGUMENT: ")) {
    std::abort();
  }
  return 0;
}

}  // namespace fuzz_exec_cwd
