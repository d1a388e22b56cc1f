#pragma once
// A hosting device's answer to `relay_open`: the cloud asks it to join a
// relay session for a controller. The relay URL must pass the relay-open
// admission (a refusal is the one logged outcome); then the host token, a
// session already started for the same session id and token (ignored), the
// window of 6 sessions started per 10 s and the 8 permits decide, silently,
// whether the host relay session task (receipts.hpp) starts.
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "proto/signal/messages.hpp"
#include "zivara/cloud/agent/relay_admission.hpp"

namespace wevi_zivara::cloud {

struct AgentShared;
struct SessionState;

inline constexpr std::size_t kMaxHostTokenBytes = 1024;

// The relay URL the host dials: the message's URL, "&" when it already has
// a "?" else "?", then "role=host&token=" and the percent-encoded token.
std::string host_relay_url(std::string_view relay_ws_url, std::string_view host_token);

// The URL with the value of every "token" query parameter replaced, as it
// may appear in a log line.
std::string relay_url_for_log(std::string_view url);

// The stores the agent's admission reads, from its environment.
RelayAdmissionStores agent_relay_admission_stores(const AgentShared& agent);

// Handles one `relay_open`; a started session runs as a task on `tasks`.
void handle_relay_open(const wevi_proto::cloud::signal::RelayOpen& m, AgentShared& agent, SessionState& session,
                       const asio::any_io_executor& tasks);

}  // namespace wevi_zivara::cloud
