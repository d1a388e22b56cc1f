#include "zivara/rt/blocking.hpp"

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

}  // namespace wevi_zivara::rt
