#pragma once

#include <cstddef>

namespace wevi_zivara::rt {

// Keeps freed memory in the process for reuse instead of handing it back to the
// kernel at once. A session frees and allocates buffers of a few hundred KiB per
// request (a file chunk's text, its sealed record, the decoded bytes); with glibc's
// defaults those come and go as fresh mappings or heap trims, so every request
// faulted its pages in again. Called once at the start of the program.
void keep_freed_memory_for_reuse();

// A fresh buffer of `size` bytes at `data`, about to be written in full: its
// whole 2 MiB pages are marked for transparent huge pages, so that the first
// write takes one fault per 2 MiB rather than one per 4 KiB (in a virtual
// machine each fault costs microseconds). Buffers under 4 MiB are left alone:
// below the mapping threshold set above they share the heap with others.
void advise_huge_pages(void* data, std::size_t size) noexcept;

}  // namespace wevi_zivara::rt
