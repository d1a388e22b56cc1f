#include "proto/dynlib/on_demand.hpp"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "proto/dynlib/runtime_library.hpp"

// The generated layer's table; none in a program that links its libraries at its start.
extern "C" [[gnu::weak]] const wevi_proto::dynlib::OnDemandTable wevi_on_demand_table;

namespace wevi_proto::dynlib {

namespace {

struct Binding {
  std::mutex mutex;
  bool bound = false;
  std::vector<void (*)()> ready;
  std::vector<std::string> idle;
};

// Never destroyed: a clean-up at exit may still come to the stub.
Binding& binding() {
  static Binding& b = *new Binding;
  return b;
}

// The functions found, while this thread runs the set-ups with the slots not yet
// written: the set-ups' own calls go on into them instead of waiting for themselves.
thread_local void* const* tls_found = nullptr;

void do_nothing() {}

const char* entry_name(const OnDemandTable& table, std::uint32_t index) {
  const char* name = table.names;
  for (std::uint32_t i = 0; i < index; ++i) name += std::strlen(name) + 1;
  return name;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::_Exit(127);
}

// Binds the table, once, with the binding's lock held; what cannot be bound ends the process.
void bind_locked(Binding& b) {
  if (b.bound) return;
  const OnDemandTable& table = wevi_on_demand_table;
  std::vector<void*> found(table.entry_count);
  if (const auto done = bind_on_demand(table, found.data()); !done) fail(done.error());
  tls_found = found.data();
  for (const auto ready : b.ready) ready();
  tls_found = nullptr;
  b.ready.clear();
  // Trampolines read their slot without a lock: a thread that sees the function sees
  // the library it lies in loaded and set up; one that still sees the stub waits here.
  for (std::uint32_t i = 0; i < table.entry_count; ++i)
    std::atomic_ref(table.slots[i]).store(found[i], std::memory_order_release);
  b.bound = true;
}

}  // namespace

std::expected<void, std::string> bind_on_demand(const OnDemandTable& table, void** found) {
  std::vector<RuntimeLibrary> libraries;
  const char* soname = table.sonames;
  const char* package = table.packages;
  for (std::uint32_t i = 0; i < table.library_count; ++i) {
    auto lib = RuntimeLibrary::open(soname, package);
    if (!lib) return std::unexpected(std::move(lib.error()));
    libraries.push_back(std::move(*lib));
    soname += std::strlen(soname) + 1;
    package += std::strlen(package) + 1;
  }
  const char* name = table.names;
  for (std::uint32_t i = 0; i < table.entry_count; ++i, name += std::strlen(name) + 1) {
    RuntimeLibrary& lib = libraries.at(table.library_of[i]);
    if (!lib.entry(name, found[i])) return std::unexpected(lib.error());
  }
  return {};
}

void bind_now() {
  if (!&wevi_on_demand_table || tls_found) return;
  Binding& b = binding();
  std::lock_guard lock(b.mutex);
  bind_locked(b);
}

void when_loaded(void (*ready)()) {
  // Asked by a set-up running while this thread binds: the libraries are there.
  if (!tls_found) {
    Binding& b = binding();
    std::lock_guard lock(b.mutex);
    if (&wevi_on_demand_table && !b.bound) {
      b.ready.push_back(ready);
      return;
    }
  }
  ready();
}

void idle_until_loaded(std::string name) {
  Binding& b = binding();
  std::lock_guard lock(b.mutex);
  b.idle.push_back(std::move(name));
}

}  // namespace wevi_proto::dynlib

extern "C" void* wevi_dynlib_bind_on_demand(std::uint32_t index) noexcept {
  using namespace wevi_proto::dynlib;
  if (tls_found) return tls_found[index];
  const OnDemandTable& table = wevi_on_demand_table;
  Binding& b = binding();
  std::lock_guard lock(b.mutex);
  if (!b.bound && std::ranges::find(b.idle, entry_name(table, index)) != b.idle.end())
    return reinterpret_cast<void*>(&do_nothing);
  bind_locked(b);
  return table.slots[index];
}
