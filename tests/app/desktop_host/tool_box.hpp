// A private program directory for one test: fake programs written as /bin/sh scripts beside
// links to the few real tools a test allows. The HostEnv it gives has only that directory on
// PATH, so no program of the machine is found unless the test linked it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "app/desktop_host/desktop.hpp"
#include "app/desktop_host/host_env.hpp"
#include "support/peers.hpp"
#include "support/temp_files.hpp"

namespace wevi_test {

// The desktop's program limits for rigs over fake programs: a shell script may take a second
// or more to run on two busy cores, and a fake that hangs on purpose still ends within this.
inline constexpr std::chrono::seconds kFakeProgramLimit{20};
inline wevi_zivara_app_lib::desktop_host::platform::LinuxDesktop::ProgramTimes generous_program_times() {
  return {kFakeProgramLimit, kFakeProgramLimit, kFakeProgramLimit,
          kFakeProgramLimit, kFakeProgramLimit, kFakeProgramLimit};
}

class ToolBox {
 public:
  // Shell helpers every fake script may use.
  static constexpr std::string_view kBasics[] = {"sh",   "sleep", "cat",  "printf", "date",
                                                 "head", "tr",    "kill", "wc",     "dd"};

  explicit ToolBox(std::initializer_list<std::string_view> real_tools = {}) {
    std::filesystem::create_directory(bin());
    for (std::string_view t : kBasics) link_real(t);
    for (std::string_view t : real_tools) link_real(t);
    write_file(system_bus_socket(), "");  // fake login tools find "a bus" to talk to
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path file(std::string_view name) const { return dir_.path() / name; }

  // A fake program: `body` runs under /bin/sh; "$LOG" in it names the shared argv log.
  void script(std::string_view name, std::string_view body) const {
    const auto p = bin() / name;
    write_file(p, "#!/bin/sh\nLOG='" + log_path().string() + "'\n" + std::string(body) + "\n");
    ::chmod(p.c_str(), 0755);
  }
  // A fake that appends its name and arguments, one line per call, to the log, then runs `body`.
  void logging_script(std::string_view name, std::string_view body = "") const {
    // The line is written whole in one append: fake programs started together
    // would otherwise interleave their words.
    script(name, "line='" + std::string(name) +
                     "'; for a in \"$@\"; do line=\"$line $a\"; done; printf '%s\\n' \"$line\" >> \"$LOG\"\n" +
                     std::string(body));
  }
  void link_real(std::string_view tool) const {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/"}) {
      const std::filesystem::path real = std::string(dir) + std::string(tool);
      if (std::filesystem::exists(real)) {
        std::error_code ec;
        std::filesystem::create_symlink(real, bin() / tool, ec);
        return;
      }
    }
  }
  std::filesystem::path system_bus_socket() const { return dir_.path() / "system_bus_socket"; }
  std::filesystem::path log_path() const { return dir_.path() / "calls.log"; }
  std::string log() const { return read_file(log_path()).value_or(""); }

  wevi_zivara_app_lib::desktop_host::platform::HostEnv env() const {
    wevi_zivara_app_lib::desktop_host::platform::HostEnv e;
    e.variables = {"PATH=" + bin().string(), "HOME=" + dir_.path().string()};  // xsel wants a HOME
    e.sysfs_root = dir_.path() / "sys";
    e.uinput_devices = {dir_.path() / "dev" / "uinput"};
    e.system_bus_socket = system_bus_socket();
    return e;
  }

 private:
  TempDir dir_;
};

}  // namespace wevi_test
