#pragma once
// A granted sign-in kept only with the authority key its lease verifies under, so that
// every consumer of the data directory (the window's hosting, the MCP hosts, the command
// line) can check the session again; and that check when a stored session is used.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "proto/cloud/lease.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/session_file.hpp"

namespace wevi_zivara::cloud {

// Attaches `dir` as the key's directory, fetches the cloud's authority key from `cloud`
// (when that fails, the key already held is used) and checks the session's lease under
// it at `now_ms`: its window, then its signature. Only then is the key kept (in memory
// and in "cloud_authority_pubkey.txt") and the session saved. A refusal writes nothing,
// so an earlier session and key file stay as they were.
// Errors: "cannot check the sign-in: <why no key is at hand>; nothing was stored, try
// again", "the cloud's device lease was refused: <reason>; nothing was stored", or the
// save's error.
asio::awaitable<std::expected<void, std::string>> store_checked_session(const CloudClient& cloud,
                                                                        const std::filesystem::path& dir,
                                                                        const PersistedCloudSession& session,
                                                                        std::uint64_t now_ms);

// The same with the cloud's answer to `fetch_authority_pubkey` already at hand: a sign-in
// asks for the key beside its own request, so that the key costs it no round trip of its own.
std::expected<void, std::string> store_checked_session(const std::filesystem::path& dir,
                                                       const PersistedCloudSession& session,
                                                       std::expected<std::string, std::string> fetched_key,
                                                       std::uint64_t now_ms);

// A stored lease checked under the trusted authority key at `now_ms`. Errors:
// "no cloud authority key is known to check it", or the lease's own reason.
std::expected<void, std::string> check_stored_lease(const wevi_proto::cloud::DeviceMeshLease& lease,
                                                    std::uint64_t now_ms);

}  // namespace wevi_zivara::cloud
