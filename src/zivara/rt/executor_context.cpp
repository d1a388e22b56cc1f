#include "zivara/rt/executor_context.hpp"

#include <typeinfo>

#include <asio/strand.hpp>

namespace wevi_zivara::rt {

namespace {
using IoStrand = asio::strand<asio::io_context::executor_type>;
using AnyStrand = asio::strand<asio::any_io_executor>;
}  // namespace

// Told by the target's type: `target<T>()` of this Asio does not check it.
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  const auto& t = ex.target_type();
  if (t == typeid(asio::io_context::executor_type)) return &ex.target<asio::io_context::executor_type>()->context();
  if (t == typeid(IoStrand)) return &ex.target<IoStrand>()->get_inner_executor().context();
  if (t == typeid(AnyStrand)) return io_context_of(ex.target<AnyStrand>()->get_inner_executor());
  return nullptr;
}

bool is_strand(const asio::any_io_executor& ex) {
  const auto& t = ex.target_type();
  return t == typeid(AnyStrand) || t == typeid(IoStrand);
}

asio::any_io_executor plain_executor(asio::any_io_executor ex) {
  for (;;) {
    if (ex.target_type() == typeid(IoStrand)) return ex.target<IoStrand>()->get_inner_executor();
    if (ex.target_type() != typeid(AnyStrand)) return ex;
    ex = asio::any_io_executor(ex.target<AnyStrand>()->get_inner_executor());
  }
}

asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
  auto plain = plain_executor(ex);
  if (plain.target_type() == typeid(asio::io_context::executor_type))
    return asio::make_strand(*plain.target<asio::io_context::executor_type>());
  return asio::make_strand(plain);
}

}  // namespace wevi_zivara::rt
