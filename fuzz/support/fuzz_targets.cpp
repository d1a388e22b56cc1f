// libFuzzer's entry points for each fuzz program (one per group): the target
// is chosen by the name the program was started under, before anything else
// runs, and its initializer (if any) runs only then.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/fuzz_target.hpp"

namespace wevi_fuzz {
namespace {

struct Target {
  std::string_view name;
  OneInput* one_input = nullptr;
  Initialize* initialize = nullptr;
};

// Filled while the program's globals are made, so kept behind a function.
std::vector<Target>& targets() {
  static std::vector<Target> all;
  return all;
}

OneInput* chosen = nullptr;

}  // namespace

bool add_target(std::string_view name, OneInput* one_input, Initialize* initialize) {
  auto& all = targets();
  auto it = all.begin();
  while (it != all.end() && it->name != name) ++it;
  if (it == all.end()) it = all.insert(it, Target{name});
  if (one_input) it->one_input = one_input;
  if (initialize) it->initialize = initialize;
  return true;
}

int keeps_state_across_inputs(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char no_leak_checks[] = "-detect_leaks=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + (args.empty() ? 0 : 1), no_leak_checks);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
  return 0;
}

}  // namespace wevi_fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  using wevi_fuzz::targets;
  std::string_view name = (*argc > 0 && (*argv)[0]) ? (*argv)[0] : "";
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  for (const auto& t : targets()) {
    if (t.name != name || !t.one_input) continue;
    wevi_fuzz::chosen = t.one_input;
    return t.initialize ? t.initialize(argc, argv) : 0;
  }
  std::vector<std::string_view> names;
  for (const auto& t : targets()) names.push_back(t.name);
  std::sort(names.begin(), names.end());
  std::string known;
  for (const auto n : names) known += " " + std::string(n);
  std::fprintf(stderr,
               "no fuzz target is named \"%.*s\": run this program by one of the target links "
               "(build-asan/fuzz/<target>/fuzz_<target>), named after one of its targets:%s\n",
               static_cast<int>(name.size()), name.data(), known.c_str());
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return wevi_fuzz::chosen(data, size);
}
