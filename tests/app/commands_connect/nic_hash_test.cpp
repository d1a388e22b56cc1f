// The LAN fingerprint: SipHash-1-3 with zero keys checked against an
// independent reference in Python (itself checked against CPython's own
// bytes hash, SipHash-1-3 under PYTHONHASHSEED=0), its independence of the
// address order, the fingerprint of this machine's addresses inside test
// namespaces, and the 1.5 s cache on a manual clock.
#include <algorithm>
#include <random>

#include "app/commands/connect/nic_hash_cache.hpp"
#include "support/netns.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "zivara/ifaces/classify.hpp"

namespace {

namespace nh = wevi_zivara_app_lib::commands::nic_hash_cache;
namespace netns = wevi_test::netns;
using nlohmann::json;

// Reads {"bytes": [hex...], "lists": [[text...]...]} and prints, one per
// line, the SipHash-1-3 of each byte string, then each list's fingerprint.
constexpr const char* kReference = R"PY(
import json, sys
M = (1 << 64) - 1
def rotl(x, b): return ((x << b) | (x >> (64 - b))) & M
def siphash13(data):
    v = [0x736f6d6570736575, 0x646f72616e646f6d, 0x6c7967656e657261, 0x7465646279746573]
    def sipround():
        v[0] = (v[0] + v[1]) & M; v[1] = rotl(v[1], 13) ^ v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & M; v[3] = rotl(v[3], 16) ^ v[2]
        v[0] = (v[0] + v[3]) & M; v[3] = rotl(v[3], 21) ^ v[0]
        v[2] = (v[2] + v[1]) & M; v[1] = rotl(v[1], 17) ^ v[2]; v[2] = rotl(v[2], 32)
    def compress(m):
        v[3] ^= m; sipround(); v[0] ^= m
    whole = len(data) - len(data) % 8
    for i in range(0, whole, 8): compress(int.from_bytes(data[i:i + 8], "little"))
    compress(int.from_bytes(data[whole:], "little") | ((len(data) & 0xFF) << 56))
    v[2] ^= 0xFF
    for _ in range(3): sipround()
    h = v[0] ^ v[1] ^ v[2] ^ v[3]
    if sys.hash_info.algorithm == "siphash13" and data:
        signed = h - (1 << 64) if h >> 63 else h
        assert hash(data) == (-2 if signed == -1 else signed), "differs from CPython's SipHash-1-3"
    return h
def fingerprint(texts):
    data = len(texts).to_bytes(8, "little")
    for t in sorted(t.encode() for t in texts): data += t + b"\xff"
    return siphash13(data) or 1
cases = json.load(sys.stdin)
for b in cases["bytes"]: print(siphash13(bytes.fromhex(b)))
for texts in cases["lists"]: print(fingerprint(texts))
)PY";

std::vector<std::uint64_t> reference(const std::vector<std::string>& hex_bytes,
                                     const std::vector<std::vector<std::string>>& lists) {
  wevi_test::ScopedEnv env;
  env.set("PYTHONHASHSEED", "0");
  const auto run =
      wevi_test::run_program({"python3", "-c", kReference}, json{{"bytes", hex_bytes}, {"lists", lists}}.dump());
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::uint64_t> out;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) out.push_back(std::stoull(line));
  return out;
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(LanFingerprint, MatchesThePythonReference) {
  // Lengths around the 8-byte blocks.
  const std::vector<std::string> bytes = {
      "", "00", "61626364656667", "6162636465666768", "616263646566676869", std::string(64, 'f') + "0102030405"};
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("10.0." + std::to_string(i) + ".1:0");
  const std::vector<std::vector<std::string>> lists = {
      {}, {"10.0.0.5:0"}, {"192.168.1.20:0", "[fd00::5]:0", "10.77.0.1:0"}, {"a:0", "b:0"}, many,
  };
  const auto want = reference(bytes, lists);
  ASSERT_EQ(want.size(), bytes.size() + lists.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(nh::siphash13(from_hex(bytes[i])), want[i]) << bytes[i];
  for (std::size_t i = 0; i < lists.size(); ++i)
    EXPECT_EQ(nh::lan_fingerprint(lists[i]), want[bytes.size() + i]) << json(lists[i]).dump();
  // No addresses: the hash of the count word 0 alone.
  EXPECT_EQ(nh::lan_fingerprint({}), nh::siphash13(std::vector<std::uint8_t>(8, 0)));
}

TEST(LanFingerprint, StableUnderReorderingAndNeverZero) {
  std::vector<std::string> addrs = {"192.168.1.20:0", "[fd00::5]:0", "10.77.0.1:0", "172.16.4.4:0", "10.0.0.2:0"};
  const std::uint64_t first = nh::lan_fingerprint(addrs);
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    std::shuffle(addrs.begin(), addrs.end(), rng);
    EXPECT_EQ(nh::lan_fingerprint(addrs), first);
  }
  addrs.pop_back();
  EXPECT_NE(nh::lan_fingerprint(addrs), first) << "another network, another value";
  EXPECT_EQ(nh::never_zero(0), 1u);
  EXPECT_EQ(nh::never_zero(42), 42u);
  EXPECT_NE(first, 0u);
}

TEST(LanFingerprint, OfThisMachinesAddresses) {
  WEVI_REQUIRE_NETNS();
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  netns::Namespace bare("nic");
  ASSERT_TRUE(bare.ok() && bare.lo_up());
  struct Seen {
    std::vector<std::string> addrs;
    std::uint64_t fingerprint = 0;
    std::uint64_t cached = 0;
  };
  const auto look = [](const std::string& ns) {
    return netns::in_netns(ns, [] {
      Seen s;
      s.addrs = wevi_zivara::ifaces::detect_local_lan_ips(0);
      s.fingerprint = nh::compute_local_nic_hash_uncached();
      s.cached = nh::CACHE.read([](const nh::CachedHash& c) { return c.hash; }).value_or(0);
      return s;
    });
  };
  const Seen a = look(pair.a.name());
  EXPECT_NE(std::find(a.addrs.begin(), a.addrs.end(), "10.77.0.1:0"), a.addrs.end()) << json(a.addrs).dump();
  const Seen none = look(bare.name());
  EXPECT_TRUE(none.addrs.empty()) << json(none.addrs).dump();
  const auto want = reference({}, {a.addrs, none.addrs});
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(a.fingerprint, want[0]);
  EXPECT_EQ(none.fingerprint, want[1]);
  EXPECT_EQ(a.cached, a.fingerprint) << "stored in the cache";
  EXPECT_NE(a.fingerprint, none.fingerprint);
}

TEST(LanFingerprint, CachedForOneAndAHalfSeconds) {
  WEVI_REQUIRE_NETNS();
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  (void)nh::CACHE.with([](nh::CachedHash& c) { c = {}; });
  wevi_zivara::rt::ManualClock earlier;  // its clock reads before the other's
  wevi_zivara::rt::ManualClock clock;
  using std::chrono::milliseconds;
  const auto read = [&](const wevi_zivara::rt::Clock& c) {
    return netns::in_netns(
        pair.a.name(), [&] { return nh::cached_local_nic_hash(wevi_zivara::ifaces::InterfaceSource::system(), c); });
  };
  const std::uint64_t before = read(clock);
  ASSERT_TRUE(pair.a.ip("addr add 10.88.0.1/24 dev " + pair.veth_a)) << "the local network changes";
  clock.advance(milliseconds(1499));
  EXPECT_EQ(read(clock), before) << "still fresh";
  EXPECT_EQ(read(earlier), before) << "a clock behind the stored time reads the cache";
  clock.advance(milliseconds(1));
  const std::uint64_t after = read(clock);
  EXPECT_NE(after, before) << "computed afresh at 1.5 s";
  EXPECT_EQ(after, netns::in_netns(pair.a.name(),
                                   [] { return nh::lan_fingerprint(wevi_zivara::ifaces::detect_local_lan_ips(0)); }));
}

}  // namespace
