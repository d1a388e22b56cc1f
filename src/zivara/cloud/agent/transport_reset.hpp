#pragma once
// What a change of the local network throws away, so that the next cloud
// requests start from a clean state on the new network: the preference for
// the direct HTTP client, the process-wide HTTP clients that were built
// (rebuilt in place; a CloudClient made earlier keeps the clients it holds,
// and requests in flight finish on them), the public address cache, the
// signal brokers of live agents, the official relay certificates, the punch-hole answers, the port-mapping
// snapshot and the UDP preflight and STUN results; and, when the relay measurement is linked in, its
// round-trip table and nearest-relay entries.
//
// A plain blocking call, safe on any thread and beside running requests. It
// takes one lock at a time; a poisoned lock leaves that value unchanged and
// the reset goes on. Values never created stay uncreated.
namespace wevi_zivara::cloud {

void reset_network_transports();

}  // namespace wevi_zivara::cloud
