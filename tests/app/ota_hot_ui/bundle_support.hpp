// Bundles for the hot UI tests: trees written to disk, archives made from them
// by GNU tar or by make_bundle.py (crafted headers), and the tree a folder holds.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_program.hpp"
#include "support/temp_files.hpp"

namespace hot_ui_test {

namespace fs = std::filesystem;

// Relative path -> content; a folder is "<dir>".
using Tree = std::map<std::string, std::string>;

inline Tree tree_of(const fs::path& root) {
  Tree t;
  if (!fs::exists(root)) return t;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    t[rel] = e.is_directory() ? "<dir>" : wevi_test::file_text(e.path());
  }
  return t;
}

inline void write_tree(const fs::path& root, const Tree& files) {
  for (const auto& [rel, content] : files) {
    fs::create_directories((root / rel).parent_path());
    if (content == "<dir>")
      fs::create_directories(root / rel);
    else
      wevi_test::write_file(root / rel, content);
  }
}

// Runs a command; true when it ended with 0 (its error output goes to the test log).
inline bool run_ok(const std::vector<std::string>& argv) {
  const auto r = wevi_test::run_program(argv, "");
  if (r.status != 0) ADD_FAILURE() << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
  return r.status == 0;
}

// make_bundle.py CASE OUT [CUT]: a crafted archive (".tar" plain, else gzip).
inline fs::path crafted(const fs::path& dir, std::string_view name, std::string_view ext = ".tar.gz",
                        std::string cut = {}) {
  std::string safe(name);
  for (char& c : safe)
    if (c == '/' || c == ':' || c == '\\' || c == '.') c = '_';
  const fs::path out = dir / (safe + std::string(ext));
  std::vector<std::string> argv{"python3", MAKE_BUNDLE_PY, std::string(name), out.string()};
  if (!cut.empty()) argv.push_back(cut);
  run_ok(argv);
  return out;
}

// A small bundle tree: an entry manifest, a script, a style sheet, binary bytes.
inline Tree sample_bundle(std::string_view script = "document.body.dataset.ok = '1';") {
  std::string binary;
  for (int i = 0; i < 700; ++i) binary.push_back(static_cast<char>((i * 7919) & 0xff));
  return {{"wevi-ui-entry.json", R"({"entryJs":"/assets/main.js","cssFiles":["assets/main.css","missing.css"]})"},
          {"assets/main.js", std::string(script)},
          {"assets/main.css", "body{color:red}"},
          {"assets/logo.png", binary},
          {"index.html", "<!doctype html><p>hot</p>"}};
}

// GNU tar of a tree: tar -C dir -czf out --format=FORMAT . (entries "./...").
inline fs::path gnu_tar(const fs::path& tree, const fs::path& out, std::string_view format) {
  run_ok({"tar", "-C", tree.string(), "-czf", out.string(), "--format=" + std::string(format), "."});
  return out;
}

}  // namespace hot_ui_test
