#pragma once
// The user's self-hosted relay configuration on disk, in the data directory:
// "self_hosted_relays.json" (the relays the user added, in list order) and
// "standby_self_hosted.json" (the one private-cloud relay in whose room this
// device waits as a host). Both are pretty JSON written whole through
// vault::atomic_write_bytes (mode 0600); access keys are stored sealed under
// the data directory's vault key ("enc:v1:..."), a plain key in a file is
// taken as it stands and sealed at the next save.
//
// Loading or saving either file adds the authority of every relay in it to
// the trusted self-hosted set that the relay-open admission consults, so a
// private or loopback relay the user configured passes the SSRF rule. The
// set only grows while the process runs.
//
// Any thread may call these; they block only on the file system and the
// trusted set's lock, never holding the lock during file I/O. The files have
// no lock of their own: concurrent saves each replace the whole file and the
// later one wins; a caller's load-modify-save is not serialised here.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/cloud/self_hosted_relay.hpp"
#include "zivara/cloud/agent/relay_admission.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/vault/common.hpp"

namespace wevi_zivara::cloud {

using wevi_proto::cloud::SelfHostedRelayNode;

inline constexpr std::string_view kSelfHostedRelaysFileName = "self_hosted_relays.json";
inline constexpr std::string_view kStandbySelfHostedFileName = "standby_self_hosted.json";

// The list in file order; empty when the file is missing, unreadable, not
// UTF-8, or not a JSON array of relay objects (one bad element empties the
// whole list). A sealed key that cannot be opened leaves that relay without
// a key. The list's authorities are registered under one holding of the
// trusted set's lock.
std::vector<SelfHostedRelayNode> load_self_hosted_relays(
    const std::filesystem::path& data_dir, TrustedSelfHostedAuthorities& trusted = trusted_self_hosted_authorities());

// Registers the list's authorities first (they stay registered when the save
// then fails), seals the keys (the caller's records keep theirs plain) and
// replaces the file. An empty list is written as "[]". Errors: those of
// sealing and of atomic_write_bytes; nothing is written after a sealing
// failure.
vault::Result<void> save_self_hosted_relays(const std::filesystem::path& data_dir,
                                            const std::vector<SelfHostedRelayNode>& relays,
                                            TrustedSelfHostedAuthorities& trusted = trusted_self_hosted_authorities());

// The standby relay, or none for a missing or invalid file (a file without
// "ws_url" among them); a missing "room_id" is the empty room. Registers the
// relay's authority when a record is returned.
std::optional<StandbySelfHostedConfig> load_standby_self_hosted(
    const std::filesystem::path& data_dir, TrustedSelfHostedAuthorities& trusted = trusted_self_hosted_authorities());

// Registers the relay's authority first, then seals and writes as above.
vault::Result<void> save_standby_self_hosted(const std::filesystem::path& data_dir,
                                             const StandbySelfHostedConfig& standby,
                                             TrustedSelfHostedAuthorities& trusted = trusted_self_hosted_authorities());

// Deletes the standby file; every failure (a missing file too) is ignored.
// The relay's authority stays trusted until the process ends.
void clear_standby_self_hosted(const std::filesystem::path& data_dir);

}  // namespace wevi_zivara::cloud
