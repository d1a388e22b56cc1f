#pragma once
// The rule by which a holder of a place in a listener's bounded room gives it
// to a newcomer (the host's upgrade permits and unauthenticated sessions'
// places, the QR sign-in listener's connections). Places are shared first
// among networks, then among the addresses of a network:
// - when the network holding most places (of those with a holder that may
//   give way) is not the newcomer's and holds more than the newcomer's, one
//   of its places goes;
// - otherwise, within the newcomer's network, the address holding most
//   places gives one up when it holds more than the newcomer's address.
// When several addresses hold that most, the one that had to give way most
// lately goes first (a flood's addresses churn and earn penalties; a peer
// that connects now and then has none), the oldest holder first on a tie.
// Of the address giving way, the oldest holder goes: a peer that means to
// get through speaks at once and finishes within moments, so the oldest is
// the likeliest to be a flood's. (What a holder has sent so far is no guide:
// a newcomer's first bytes are seen only once its own task has run; and a
// slow peer, on a busy machine, is older than the flood that renews around it.)
// A newcomer thus always gets a place while another address holds more than
// its own, and never takes one from an address that holds no more than it.
#include <algorithm>
#include <cstddef>
#include <map>
#include <string_view>

namespace wevi_zivara::rt {

// Which places a newcomer is compared with: holders for which `counted(h)`
// holds, of network `net_of(h)` and address `addr_of(h)`; `may_give_way(h)`
// whether it may be asked at all; `gave_way_last(h)` when its address last
// had to give way (its penalty's end; a larger value goes first).
template <class NetOf, class AddrOf, class MayGiveWay, class Counted, class GaveWayLast>
struct GiveWayRule {
  NetOf net_of;
  AddrOf addr_of;
  MayGiveWay may_give_way;
  Counted counted;
  GaveWayLast gave_way_last;
};
template <class... F>
GiveWayRule(F...) -> GiveWayRule<F...>;

// The holder that gives way to a newcomer from `net` and `addr`, `end` when
// none does. The holders come in the order their places were taken.
template <class It, class Rule>
It holder_giving_way(It begin, It end, std::string_view net, std::string_view addr, const Rule& rule) {
  std::map<std::string_view, std::size_t> nets, addrs;
  for (auto it = begin; it != end; ++it) {
    if (!rule.counted(*it)) continue;
    ++nets[rule.net_of(*it)];
    ++addrs[rule.addr_of(*it)];
  }
  const auto held = [](const auto& m, std::string_view k) -> std::size_t {
    const auto f = m.find(k);
    return f == m.end() ? 0 : f->second;
  };
  const auto candidate = [&](const auto& h) { return rule.counted(h) && rule.may_give_way(h); };
  // The network holding most places among those that can give one up.
  std::string_view top_net;
  std::size_t top_net_held = 0;
  for (auto it = begin; it != end; ++it)
    if (candidate(*it) && nets[rule.net_of(*it)] > top_net_held) {
      top_net = rule.net_of(*it);
      top_net_held = nets[top_net];
    }
  if (top_net_held == 0) return end;
  const bool other_network = top_net != net && top_net_held > held(nets, net);
  const std::string_view scope = other_network ? top_net : net;
  // In that network, the address holding most places among those that can give one up.
  std::size_t top_addr_held = 0;
  for (auto it = begin; it != end; ++it)
    if (candidate(*it) && rule.net_of(*it) == scope) top_addr_held = std::max(top_addr_held, addrs[rule.addr_of(*it)]);
  if (top_addr_held == 0 || (!other_network && top_addr_held <= held(addrs, addr))) return end;
  It giving = end;
  for (auto it = begin; it != end; ++it)
    if (candidate(*it) && rule.net_of(*it) == scope && addrs[rule.addr_of(*it)] == top_addr_held &&
        (giving == end || rule.gave_way_last(*it) > rule.gave_way_last(*giving)))
      giving = it;
  return giving;
}

}  // namespace wevi_zivara::rt
