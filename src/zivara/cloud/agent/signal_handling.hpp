#pragma once
// What the agent does with each message the cloud sends on the signaling
// connection, one message at a time inside the agent's task.
#include <chrono>
#include <functional>

#include <asio/awaitable.hpp>

#include "proto/signal/envelope.hpp"
#include "zivara/cloud/agent/signal_broker.hpp"
#include "zivara/cloud/agent/signal_session.hpp"

namespace wevi_zivara::cloud {

enum class HandleOutcome { go_on, stop_agent };

struct SignalWire {
  SignalTextWriter write_text;
  // Writes a Close frame, abandoned after the limit; failures are ignored.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> write_close;
};

asio::awaitable<HandleOutcome> handle_signal_message(const wevi_proto::cloud::SignalEnvelope& msg, AgentShared& agent,
                                                     SessionState& session, const SignalWire& wire);

}  // namespace wevi_zivara::cloud
