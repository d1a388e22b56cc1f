#pragma once

namespace wevi_zivara::rt {

// Keeps freed memory in the process for reuse instead of handing it back to the
// kernel at once. A session frees and allocates buffers of a few hundred KiB per
// request (a file chunk's text, its sealed record, the decoded bytes); with glibc's
// defaults those come and go as fresh mappings or heap trims, so every request
// faulted its pages in again. Called once at the start of the program.
void keep_freed_memory_for_reuse();

}  // namespace wevi_zivara::rt
