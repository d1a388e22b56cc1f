#include "zivara/rt/blocking.hpp"

#include <utility>

namespace wevi_zivara::rt {

BlockingPool& default_blocking_pool() {
  // Never destroyed: detached lookups may still be running at exit.
  static BlockingPool* pool = new BlockingPool(4);
  return *pool;
}

BlockingPool& lookup_pool() {
  // Never destroyed, for the same reason.
  static BlockingPool* pool = new BlockingPool(4);
  return *pool;
}

BlockingPool& flush_pool() {
  // Never destroyed, for the same reason.
  static BlockingPool* pool = new BlockingPool(2);
  return *pool;
}

void close_on_blocking_pool(UniqueFd fd) {
  if (fd) asio::post(default_blocking_pool().executor(), [fd = std::move(fd)] {});
}

}  // namespace wevi_zivara::rt
