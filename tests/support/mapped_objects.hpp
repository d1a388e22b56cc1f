#pragma once
// The shared objects a program maps while it runs, by the dynamic loader's own
// account (LD_DEBUG=files, written to files of its own): those of its start
// and those it opens later, its children's too. Used without GoogleTest (the
// benchmarks count them).
//
//   auto m = run_mapping_objects({path, "--version"});
//   m.status (none: not started or killed at the deadline), m.objects (paths, load order)
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace wevi_test {

struct MappedRun {
  std::optional<int> status;
  std::vector<std::string> objects;
};

// The caller's environment, as "NAME=value" texts.
inline std::vector<std::string> current_environment() {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  return vars;
}

// `argv` to its end (killed after `limit`), standard input empty and its output
// dropped, in the environment `env` ("NAME=value").
inline MappedRun run_mapping_objects(std::vector<std::string> argv,
                                     const std::vector<std::string>& env = current_environment(),
                                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  namespace fs = std::filesystem;
  const TempDir dir;
  std::vector<std::string> vars;
  for (const auto& v : env)
    if (!v.starts_with("LD_DEBUG")) vars.push_back(v);
  vars.push_back("LD_DEBUG=files");
  vars.push_back("LD_DEBUG_OUTPUT=" + (dir.path() / "ld").string());  // the loader adds ".<pid>"
  RunSettings settings;
  settings.env = std::move(vars);
  settings.limit = limit;
  MappedRun out;
  out.status = run_program(std::move(argv), "", settings).status;
  // One line per object the loader maps: "<pid>: file=<path> [<namespace>];  generating link map".
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir.path(), ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("file=");
      const auto end = line.find(" [", at);
      if (at != std::string::npos && end != std::string::npos && line.ends_with("generating link map"))
        out.objects.push_back(line.substr(at + 5, end - at - 5));
    }
  }
  return out;
}

}  // namespace wevi_test
