#pragma once
// Part (b): the local file listing command on a folder of 100,000 entries,
// beside GNU `ls -la` on the same folder.
#include "support/ratio_recorder.hpp"

namespace wevi_bench::session_commands {

void register_local_listing();
// "ratio list_local_files_vs_ls <x>".
void print_local_listing_ratio(const RatioRecorder& rec);

}  // namespace wevi_bench::session_commands
