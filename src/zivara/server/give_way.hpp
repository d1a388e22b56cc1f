#pragma once
// The rule by which a silent holder of a place gives it to a newcomer, shared
// by the upgrade permits and the unauthenticated sessions' places: among the
// holders counted, the key (a source or an address) holding the most places
// of those with a silent holder gives up its newest silent one, when it holds
// at least two more than the newcomer's key.
#include <cstddef>
#include <map>
#include <string_view>

namespace wevi_zivara::server {

// The holder that gives way to a newcomer of key `newcomer`, `end` when none
// does. `key_of(h)` is a holder's key, `silent(h)` whether it may give way,
// `counted(h)` whether it takes part at all; the holders come in the order
// their places were taken, so the last silent one of a key is its newest.
template <class It, class KeyOf, class Silent, class Counted>
It holder_giving_way(It begin, It end, std::string_view newcomer, KeyOf key_of, Silent silent, Counted counted) {
  std::map<std::string_view, std::size_t> held;
  std::map<std::string_view, It> newest_silent;
  for (auto it = begin; it != end; ++it) {
    if (!counted(*it)) continue;
    const std::string_view key = key_of(*it);
    ++held[key];
    if (silent(*it)) newest_silent[key] = it;
  }
  auto most = newest_silent.end();
  for (auto it = newest_silent.begin(); it != newest_silent.end(); ++it)
    if (most == newest_silent.end() || held[it->first] > held[most->first]) most = it;
  const auto mine = held.find(newcomer);
  const std::size_t own = mine == held.end() ? 0 : mine->second;
  if (most == newest_silent.end() || held[most->first] < own + 2) return end;
  return most->second;
}

}  // namespace wevi_zivara::server
