#pragma once
// Part (a): the terminal poll command draining 1,024 queued chunks of 32 KiB
// and encoding them as base64, beside OpenSSL's EVP_EncodeBlock over the
// same bytes.
#include "support/ratio_recorder.hpp"

namespace wevi_bench::session_commands {

void register_terminal_poll();
// "ratio terminal_poll_vs_evp_base64 <x>".
void print_terminal_poll_ratio(const RatioRecorder& rec);

}  // namespace wevi_bench::session_commands
