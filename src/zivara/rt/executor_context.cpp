#include "zivara/rt/executor_context.hpp"

#include <typeinfo>

#include <asio/strand.hpp>

namespace wevi_zivara::rt {

// Told by the target's type: `target<T>()` of this Asio does not check it.
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  const auto& t = ex.target_type();
  if (t == typeid(asio::io_context::executor_type)) return &ex.target<asio::io_context::executor_type>()->context();
  if (t == typeid(asio::strand<asio::io_context::executor_type>))
    return &ex.target<asio::strand<asio::io_context::executor_type>>()->get_inner_executor().context();
  if (t == typeid(asio::strand<asio::any_io_executor>))
    return io_context_of(ex.target<asio::strand<asio::any_io_executor>>()->get_inner_executor());
  return nullptr;
}

}  // namespace wevi_zivara::rt
