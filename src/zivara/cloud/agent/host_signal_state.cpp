#include "zivara/cloud/agent/host_signal_state.hpp"

#include <algorithm>
#include <utility>

#include <asio/strand.hpp>

namespace wevi_zivara::cloud {

bool SlidingWindow::has_room(rt::MonoTime now) {
  while (!instants_.empty() && now - instants_.front() > span_) instants_.pop_front();
  return instants_.size() < limit_;
}

RelaySessionPermit RelayPermitPool::try_take() {
  std::size_t n = free_->load();
  do {
    if (n == 0) return nullptr;
  } while (!free_->compare_exchange_weak(n, n - 1));
  auto back = free_;
  return RelaySessionPermit(new int(0), [back](void* p) {
    delete static_cast<int*>(p);
    back->fetch_add(1);
  });
}

void ServedRelayOpens::forget_old(rt::MonoTime now) {
  while (!served_.empty() && (now - served_.front().at > kKeep || served_.size() > kMaxEntries)) served_.pop_front();
}

bool ServedRelayOpens::contains(std::string_view session_id, std::string_view host_token, rt::MonoTime now) {
  forget_old(now);
  return std::any_of(served_.begin(), served_.end(),
                     [&](const Served& s) { return s.session_id == session_id && s.host_token == host_token; });
}

void ServedRelayOpens::note(std::string session_id, std::string host_token, rt::MonoTime now) {
  served_.push_back({std::move(session_id), std::move(host_token), now});
  forget_old(now);
}

asio::any_io_executor side_task_executor(const asio::any_io_executor& agent_ex) {
  using Strand = asio::strand<asio::any_io_executor>;
  if (const auto* strand = agent_ex.target<Strand>()) return asio::make_strand(strand->get_inner_executor());
  return asio::make_strand(agent_ex);
}

}  // namespace wevi_zivara::cloud
