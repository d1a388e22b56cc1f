#include "zivara/pty/login_env.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "proto/unicode/utf8.hpp"
#include "zivara/pty/file_text.hpp"
#include "zivara/vault/os.hpp"

extern char** environ;

namespace wevi_zivara::pty {

namespace {

namespace unicode = wevi_proto::unicode;

std::optional<std::string> utf8_var(const ProcessEnv& env, std::string_view name) {
  const auto v = env.get(name);
  if (!v || !unicode::is_valid_utf8(*v)) return std::nullopt;
  return std::string(*v);
}

// A shell text as a path: a text with '/' must name a regular file; a bare name is looked
// up in the usual folders.
std::optional<fs::path> shell_candidate(std::string_view text) {
  text = unicode::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  if (text.find('/') != std::string_view::npos) {
    if (names_regular_file(fs::path(text))) return fs::path(text);
    return std::nullopt;
  }
  for (const char* dir : {"/bin", "/usr/bin", "/usr/local/bin", "/opt/homebrew/bin"}) {
    const fs::path p = fs::path(dir) / text;
    if (names_regular_file(p)) return p;
  }
  return std::nullopt;
}

struct PasswdEntry {
  std::optional<std::string> name, home, shell;
};

PasswdEntry passwd_entry(uid_t uid) {
  PasswdEntry out;
  std::vector<char> buf(16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return out;
  const auto text = [](const char* s) -> std::optional<std::string> {
    if (s == nullptr || *s == '\0') return std::nullopt;
    return unicode::from_utf8_lossy(s);
  };
  out.name = text(pw.pw_name);
  out.home = text(pw.pw_dir);
  out.shell = text(pw.pw_shell);
  return out;
}

// Paths equal component by component ("/usr/bin/" is "/usr/bin").
bool same_dir(const fs::path& a, const fs::path& b) {
  const auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p)
      if (!c.empty()) out.push_back(c.string());
    return out;
  };
  return parts(a) == parts(b);
}

void add_unique(std::vector<fs::path>& list, const fs::path& p) {
  for (const auto& q : list)
    if (same_dir(q, p)) return;
  list.push_back(p);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> read_text_file(const std::string& path) {
  // None also when the read fails: a /proc file of a process that ended after
  // the open fails with ESRCH.
  return vault::read_whole_text(path);
}

}  // namespace

ProcessEnv ProcessEnv::current() {
  ProcessEnv env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  env.uid = ::geteuid();
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) env.exe_path = exe;
  return env;
}

std::optional<std::string_view> ProcessEnv::get(std::string_view name) const {
  const auto it = vars.find(std::string(name));
  if (it == vars.end()) return std::nullopt;
  return std::string_view(it->second);
}

UserHomeShell resolve_user_home_and_shell(const ProcessEnv& env, std::optional<std::string_view> requested_shell) {
  std::optional<std::string> user = utf8_var(env, "USER");
  if (!user) user = utf8_var(env, "LOGNAME");
  const PasswdEntry pw = passwd_entry(env.uid);
  if (!user || user->empty()) user = pw.name;

  UserHomeShell out;
  if (const auto home = env.get("HOME"); home && names_directory(fs::path(*home))) {
    out.home = fs::path(*home);
  } else if (pw.home) {
    out.home = fs::path(*pw.home);
  } else {
    out.home = "/tmp";
  }

  std::optional<fs::path> shell;
  if (requested_shell) shell = shell_candidate(*requested_shell);
  if (!shell) {
    if (const auto s = utf8_var(env, "SHELL")) shell = shell_candidate(*s);
  }
  if (!shell && pw.shell && names_regular_file(fs::path(*pw.shell))) shell = fs::path(*pw.shell);
  if (!shell) shell = shell_candidate("/bin/bash");
  if (!shell) shell = shell_candidate("/bin/sh");
  out.shell = shell.value_or(fs::path("/bin/sh"));
  out.user = user && !user->empty() ? *user : "user";
  return out;
}

std::string ensure_utf8_locale(const ProcessEnv& env) {
  if (const auto lang = utf8_var(env, "LANG")) {
    std::string upper = *lang;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.find("UTF-8") != std::string::npos || upper.find("UTF8") != std::string::npos) return *lang;
  }
  return "C.UTF-8";
}

std::string build_hydrated_path(const ProcessEnv& env, const fs::path& home) {
  std::vector<fs::path> list;
  for (const char* sub : {".local/bin", ".cargo/bin", ".bun/bin", ".npm-global/bin", ".volta/bin", ".fnm/current/bin",
                          "Library/pnpm", ".local/share/pnpm"}) {
    if (names_directory(home / sub)) add_unique(list, home / sub);
  }
  for (const char* dir : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin", "/usr/bin",
                          "/bin", "/usr/sbin", "/sbin"}) {
    if (names_directory(dir)) add_unique(list, dir);
  }
  std::vector<fs::path> nodes;
  std::error_code ec;
  for (fs::directory_iterator it(home / ".nvm/versions/node", ec), end; !ec && it != end; it.increment(ec)) {
    if (names_directory(it->path() / "bin")) nodes.push_back(it->path());
  }
  if (!nodes.empty()) {
    // Plain byte order of the components: v9.1.0 sorts after v18.2.0.
    const fs::path newest = *std::max_element(nodes.begin(), nodes.end());
    list.insert(list.begin(), newest / "bin");
  }
  if (const auto path = utf8_var(env, "PATH")) {
    std::string_view rest = *path;
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view piece = rest.substr(0, colon);
      if (!piece.empty()) add_unique(list, fs::path(piece));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(':');
    out += list[i].string();
  }
  return out;
}

std::expected<void, std::string> validate_extra_env_no_nul(const ExtraEnv& env) {
  for (const auto& [k, v] : env) {
    if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) {
      return std::unexpected("INVALID_ARGUMENT: environment variable keys and values must not contain NUL bytes");
    }
  }
  return {};
}

bool is_dangerous_extra_env_key(std::string_view name) {
  name = unicode::trim_white_space(name);
  for (const char* deny : {"ENV", "BASH_ENV", "LD_AUDIT", "LD_PRELOAD", "LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH",
                           "DYLD_FRAMEWORK_PATH", "DYLD_INSERT_LIBRARIES"}) {
    if (ascii_iequals(name, deny)) return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> usable_extra_env(const ExtraEnv& env) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : env) {
    const std::string_view name = unicode::trim_white_space(k);
    if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
        v.find('\0') != std::string::npos || is_dangerous_extra_env_key(name)) {
      continue;
    }
    out.emplace_back(std::string(name), v);
  }
  return out;
}

std::string shell_label_of(const fs::path& shell) {
  const std::string name = shell.filename().string();
  if (name.empty() || name == "." || name == ".." || !unicode::is_valid_utf8(name)) return "sh";
  return name;
}

AvailableShells list_available_shells(const ProcessEnv& env) {
  AvailableShells out;
  out.default_shell = resolve_user_home_and_shell(env, std::nullopt).shell.string();
  for (const std::string& candidate :
       {out.default_shell, std::string("/bin/zsh"), std::string("/bin/bash"), std::string("/opt/homebrew/bin/fish"),
        std::string("/usr/bin/fish"), std::string("/bin/sh")}) {
    if (!names_regular_file(candidate)) continue;
    if (std::find(out.shells.begin(), out.shells.end(), candidate) == out.shells.end()) out.shells.push_back(candidate);
  }
  return out;
}

std::optional<std::string> probe_process_cwd(std::uint32_t pid) {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  if (ec) return std::nullopt;
  return unicode::from_utf8_lossy(target.string());
}

std::string probe_foreground_cmd(std::uint32_t pid, std::string_view fallback) {
  const auto stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::string(fallback);
  const std::size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return std::string(fallback);
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(paren + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t\n\r\f\v");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \t\n\r\f\v");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (fields.size() < 6) return std::string(fallback);
  std::string_view tpgid = fields[5];
  if (tpgid.starts_with('+')) tpgid.remove_prefix(1);
  std::uint32_t group = 0;
  auto [ptr, ec] = std::from_chars(tpgid.data(), tpgid.data() + tpgid.size(), group);
  if (ec != std::errc() || ptr != tpgid.data() + tpgid.size() || group == 0) return std::string(fallback);
  const auto comm = read_text_file("/proc/" + std::to_string(group) + "/comm");
  if (!comm) return std::string(fallback);
  const std::string_view name = unicode::trim_white_space(*comm);
  return name.empty() ? std::string(fallback) : std::string(name);
}

std::vector<std::string> login_environment(const ProcessEnv& env, LaunchRole role, const LoginSettings& settings,
                                           const ExtraEnv& extra) {
  std::map<std::string, std::string> vars = env.vars;
  vars.erase("TMUX");
  vars.erase("TMUX_PANE");
  if (role == LaunchRole::LoginShell) vars["WEVI_IN_MUX"] = "1";
  vars["HOME"] = settings.user.home.string();
  vars["USER"] = settings.user.user;
  vars["LOGNAME"] = settings.user.user;
  vars["SHELL"] = settings.user.shell.string();
  vars["PATH"] = build_hydrated_path(env, settings.user.home);
  if (role != LaunchRole::MuxServer) vars["TERM"] = "xterm-256color";
  vars["COLORTERM"] = "truecolor";
  vars["TERM_PROGRAM"] = "WeviZivara";
  vars["LANG"] = ensure_utf8_locale(env);
  if (role != LaunchRole::LoginShell && settings.terminfo_dir) vars["TERMINFO"] = settings.terminfo_dir->string();
  if (role == LaunchRole::LoginShell) {
    for (auto& [k, v] : usable_extra_env(extra)) vars[k] = v;
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace wevi_zivara::pty
