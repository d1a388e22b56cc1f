#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/small_order_keys.hpp"
#include "test_bytes.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/vault/fork_race.hpp"
#include "zivara/vault/temp_dir.hpp"

using namespace wevi_zivara::e2ee;
using wevi_test::transcript_of;

namespace {

// With a foreign lock the clock runs 31 s ahead, so every lock looks stale and the
// contenders break each other's: creation runs as if unlocked. Without one they really wait
// for each other.
wevi_zivara::vault::MigrateLockOptions lock_options(bool foreign_lock) {
  if (!foreign_lock) return {};
  return {.now = [] { return std::chrono::system_clock::now() + std::chrono::seconds(31); }, .sleep = [](auto) {}};
}

const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kPubHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::string raw_seed() {
  auto b = wevi_test::unhex(kSeedHex);
  return std::string(b.begin(), b.end());
}

}  // namespace

TEST(IdentityFiles, NewKeysAreWrittenRawWithOwnerOnlyModeAndReloaded) {
  wevi_test::TempDir tmp;
  const auto dir = tmp / "data";
  auto host = HostIdentityKeypair::load_or_generate(dir);
  ASSERT_TRUE(host) << host.error();
  auto controller = ControllerIdentityKeypair::load_or_generate(dir);
  ASSERT_TRUE(controller) << controller.error();
  EXPECT_NE(host->public_key_hex(), controller->public_key_hex());
  for (const char* name : {"host_ed25519.key", "controller_ed25519.key"}) {
    EXPECT_EQ(wevi_test::file_mode(dir / name), 0600u) << name;
    EXPECT_EQ(wevi_test::file_text(dir / name).size(), 32u) << name;
  }
  EXPECT_EQ(wevi_test::file_mode(dir), 0700u);
  EXPECT_EQ(HostIdentityKeypair::load_or_generate(dir)->public_key_hex(), host->public_key_hex());
  EXPECT_EQ(ControllerIdentityKeypair::load_or_generate(dir)->public_key_hex(), controller->public_key_hex());
  EXPECT_EQ(wevi_test::count_entries(dir, ".tmp."), 0);
}

TEST(IdentityFiles, RawAndHexFormsGiveTheSameKeyAndAreNotRewritten) {
  std::string upper = kSeedHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& content : {raw_seed(), kSeedHex + "\n", " " + upper + " \n"}) {
    wevi_test::TempDir tmp;
    wevi_test::write_file(tmp / "host_ed25519.key", content);
    ::chmod((tmp / "host_ed25519.key").c_str(), 0640);
    auto host = HostIdentityKeypair::load_or_generate(tmp.path());
    ASSERT_TRUE(host) << host.error();
    EXPECT_EQ(host->public_key_hex(), kPubHex);
    EXPECT_EQ(wevi_test::file_text(tmp / "host_ed25519.key"), content);
    EXPECT_EQ(wevi_test::file_mode(tmp / "host_ed25519.key"), 0600u) << "group and other bits are removed";
  }
}

TEST(IdentityFiles, LegacyHostKeyIsUsedOnlyInRawForm) {
  wevi_test::TempDir tmp;
  wevi_test::write_file(tmp / "device-ed25519.key", raw_seed());
  auto host = HostIdentityKeypair::load_or_generate(tmp.path());
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(host->public_key_hex(), kPubHex);
  EXPECT_EQ(wevi_test::file_text(tmp / "host_ed25519.key"), raw_seed());
  EXPECT_TRUE(std::filesystem::exists(tmp / "device-ed25519.key"));

  wevi_test::TempDir hex_legacy;
  wevi_test::write_file(hex_legacy / "device-ed25519.key", kSeedHex);
  auto fresh = HostIdentityKeypair::load_or_generate(hex_legacy.path());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->public_key_hex(), kPubHex);

  // The controller identity has no legacy file.
  wevi_test::TempDir ctrl;
  wevi_test::write_file(ctrl / "device-ed25519.key", raw_seed());
  EXPECT_NE(ControllerIdentityKeypair::load_or_generate(ctrl.path())->public_key_hex(), kPubHex);
}

// A damaged or unreadable identity file must not silently become a new identity.
TEST(IdentityFiles, ExistingFileThatGivesNoKeyIsAnErrorAndIsKept) {
  wevi_test::TempDir tmp;
  wevi_test::write_file(tmp / "host_ed25519.key", raw_seed().substr(0, 31));
  wevi_test::write_file(tmp / "device-ed25519.key", raw_seed());
  auto host = HostIdentityKeypair::load_or_generate(tmp.path());
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error(), "host_ed25519.key holds no valid key; refusing to replace it");
  EXPECT_EQ(wevi_test::file_text(tmp / "host_ed25519.key"), raw_seed().substr(0, 31));

  std::filesystem::create_directory(tmp / "controller_ed25519.key");
  auto controller = ControllerIdentityKeypair::load_or_generate(tmp.path());
  ASSERT_FALSE(controller);
  EXPECT_TRUE(controller.error().starts_with("unable to read controller_ed25519.key: ")) << controller.error();
}

TEST(IdentityFiles, FileSystemFailuresAreReportedWithTheirStep) {
  wevi_test::TempDir tmp;
  wevi_test::write_file(tmp / "file", "x");
  auto below_file = HostIdentityKeypair::load_or_generate(tmp / "file/data");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error(), "unable to read host_ed25519.key: Not a directory (os error 20)");

  // A dangling link: the key is missing, but its temporary file cannot be created.
  std::filesystem::create_directory_symlink(tmp / "nowhere", tmp / "link");
  auto dangling = ControllerIdentityKeypair::load_or_generate(tmp / "link", {.now = {}, .sleep = [](auto) {}});
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error(), "unable to create controller_ed25519.key: No such file or directory (os error 2)");
}

TEST(IdentityFiles, ForkedProcessesCreatingAtOnceEndWithOneKey) {
  for (bool foreign_lock : {false, true}) {
    wevi_test::TempDir tmp;
    if (foreign_lock) wevi_test::write_file(tmp / ".migrate.lock", "pid=1\n");
    const auto dir = tmp.path();
    auto results = wevi_test::race_in_children(6, [&] {
      auto host = HostIdentityKeypair::load_or_generate(dir, lock_options(foreign_lock));
      return host ? host->public_key_hex() : "error: " + host.error();
    });
    ASSERT_EQ(results.size(), 6u);
    const std::string on_disk = HostIdentityKeypair::load_or_generate(dir)->public_key_hex();
    for (const auto& r : results) EXPECT_EQ(r, on_disk) << "foreign lock: " << foreign_lock;
  }
}

TEST(TranscriptSignatures, HostSignatureIsBoundToItsTranscript) {
  auto keys = Ed25519Keypair::from_seed(wevi_test::unhex_array<32>(kSeedHex));
  const HostIdentityKeypair host(*keys);
  const Transcript t = transcript_of(1);
  auto sig = host.sign_transcript(t);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 128u);
  EXPECT_TRUE(verify_host_transcript_signature(kPubHex, t, *sig));
  std::string upper = kPubHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(verify_host_transcript_signature(" " + upper + "\n", t, *sig));

  for (std::size_t i : {0u, 17u, 31u}) {
    Transcript changed = t;
    changed[i] ^= 0x40;
    EXPECT_FALSE(verify_host_transcript_signature(kPubHex, changed, *sig)) << i;
  }
  EXPECT_FALSE(verify_host_transcript_signature(kPubHex, Transcript{}, *host.sign_transcript(Transcript{})));
  // A controller signature of the same transcript is not a host signature.
  const ControllerIdentityKeypair ctrl(*keys);
  EXPECT_FALSE(verify_host_transcript_signature(kPubHex, t, *ctrl.sign_transcript(t, "x")));
}

// Copies of a key pair share one expanded key; each signature, from any
// thread and however often the key was used before, is the deterministic one.
TEST(TranscriptSignatures, CopiesSignAlikeFromManyThreads) {
  auto keys = Ed25519Keypair::from_seed(wevi_test::unhex_array<32>(kSeedHex));
  ASSERT_TRUE(keys);
  const HostIdentityKeypair host(*keys);
  std::vector<std::string> expected;
  for (std::uint8_t i = 0; i < 8; ++i) {
    auto sig = host.sign_transcript(transcript_of(i + 1));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(verify_host_transcript_signature(kPubHex, transcript_of(i + 1), *sig)) << int(i);
    expected.push_back(*sig);
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = host, &expected, &mismatches] {
      for (int round = 0; round < 25; ++round) {
        for (std::uint8_t i = 0; i < 8; ++i) {
          auto sig = copy.sign_transcript(transcript_of(i + 1));
          if (!sig || *sig != expected[i]) ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(TranscriptSignatures, ControllerSignatureCoversTheTrimmedClientId) {
  auto ctrl = ControllerIdentityKeypair::generate_ephemeral();
  ASSERT_TRUE(ctrl);
  const Transcript t = transcript_of(2);
  auto sig = ctrl->sign_transcript(t, "  laptop-7\t");
  ASSERT_TRUE(sig);
  const std::string pub = ctrl->public_key_hex();
  EXPECT_TRUE(verify_controller_transcript_signature(pub, t, "laptop-7", *sig));
  EXPECT_TRUE(verify_controller_transcript_signature(pub, t, " laptop-7 ", *sig));
  EXPECT_FALSE(verify_controller_transcript_signature(pub, t, "laptop-8", *sig));
  EXPECT_FALSE(verify_controller_transcript_signature(pub, transcript_of(3), "laptop-7", *sig));

  const std::string long_id(257, 'a');
  auto long_sig = ctrl->sign_transcript(t, long_id);
  EXPECT_FALSE(verify_controller_transcript_signature(pub, t, long_id, *long_sig));
  const std::string max_id(256, 'a');
  EXPECT_TRUE(verify_controller_transcript_signature(pub, t, max_id, *ctrl->sign_transcript(t, max_id)));
  EXPECT_FALSE(verify_controller_transcript_signature(pub, t, "   ", *ctrl->sign_transcript(t, "   ")));
  EXPECT_FALSE(verify_controller_transcript_signature(pub, Transcript{}, "laptop-7",
                                                      *ctrl->sign_transcript(Transcript{}, "laptop-7")));
}

TEST(TranscriptSignatures, MalformedKeysAndSignaturesGiveFalse) {
  auto ctrl = ControllerIdentityKeypair::generate_ephemeral();
  const Transcript t = transcript_of(4);
  const std::string sig = *ctrl->sign_transcript(t, "id");
  const std::string pub = ctrl->public_key_hex();
  const std::string bad_keys[] = {
      pub.substr(1),
      pub + "0",
      pub.substr(0, 63) + "g",
      "",
      // Not a point on the curve (y = 2 has no matching x).
      "0200000000000000000000000000000000000000000000000000000000000000",
  };
  for (const std::string& key : bad_keys) {
    EXPECT_FALSE(verify_controller_transcript_signature(key, t, "id", sig)) << key;
    EXPECT_FALSE(verify_host_transcript_signature(key, t, sig)) << key;
  }
  for (const std::string& s : {sig.substr(2), sig + "00", sig.substr(0, 127) + "x"}) {
    EXPECT_FALSE(verify_controller_transcript_signature(pub, t, "id", s));
  }
}

// Two encodings of the neutral point that RFC 8032 decoding refuses: x = 0 with the sign
// bit set, and y = p + 1. With R the neutral point and S = 0 the equation holds for any
// message, so only the point check stands between them and a forged signature.
TEST(TranscriptSignatures, NonCanonicalKeyEncodingsAreRefused) {
  const Transcript t = transcript_of(5);
  const std::string neutral_sig = "01" + std::string(126, '0');
  std::string wrapped_y = "ee";
  for (int i = 0; i < 30; ++i) wrapped_y += "ff";
  wrapped_y += "7f";
  for (const std::string& key : {"01" + std::string(60, '0') + "80", wrapped_y}) {
    EXPECT_FALSE(verify_host_transcript_signature(key, t, neutral_sig)) << key;
    EXPECT_FALSE(verify_controller_transcript_signature(key, t, "id", neutral_sig)) << key;
  }
}

// With a small-order key the forged signature R = identity, S = 0 satisfies the
// verification equation for many transcripts (for 0100...00, all of them).
TEST(TranscriptSignatures, SmallOrderKeysAreRefused) {
  const std::string forged = wevi_test::identity_r_zero_s_signature_hex();
  for (std::uint8_t seed = 1; seed <= 3; ++seed) {
    const Transcript t = transcript_of(seed);
    for (const std::string& key : wevi_test::small_order_key_hexes()) {
      EXPECT_FALSE(verify_host_transcript_signature(key, t, forged)) << key;
      EXPECT_FALSE(verify_controller_transcript_signature(key, t, "id", forged)) << key;
      EXPECT_FALSE(is_usable_identity_key_hex(key)) << key;
    }
  }
  // Keys of our own key generation still sign and verify.
  for (int i = 0; i < 8; ++i) {
    auto ctrl = ControllerIdentityKeypair::generate_ephemeral();
    ASSERT_TRUE(ctrl);
    const Transcript t = transcript_of(static_cast<std::uint8_t>(10 + i));
    EXPECT_TRUE(is_usable_identity_key_hex(ctrl->public_key_hex()));
    EXPECT_TRUE(
        verify_controller_transcript_signature(ctrl->public_key_hex(), t, "id", *ctrl->sign_transcript(t, "id")));
  }
}

// A thread remembers the keys that passed, so the answers must not change when the same keys
// come again, in any order, with more keys than it keeps and refused keys in between.
TEST(TranscriptSignatures, UsableKeyAnswersHoldWhenAskedAgain) {
  struct Case {
    std::string key;
    bool usable;
  };
  std::vector<Case> cases;
  const Transcript t = transcript_of(21);
  for (int i = 0; i < 12; ++i) {
    auto ctrl = ControllerIdentityKeypair::generate_ephemeral();
    ASSERT_TRUE(ctrl);
    const std::string key = ctrl->public_key_hex();
    // Every other key is first seen through a verified signature, the rest by the test alone.
    if (i % 2 == 0) {
      ASSERT_TRUE(verify_controller_transcript_signature(key, t, "id", *ctrl->sign_transcript(t, "id")));
    }
    cases.push_back({key, true});
    std::string upper = key;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    cases.push_back({upper, true});
    cases.push_back({key.substr(0, 62), false});
  }
  for (const std::string& key : wevi_test::small_order_key_hexes()) cases.push_back({key, false});
  std::string wrapped_y = "ee";
  for (int i = 0; i < 30; ++i) wrapped_y += "ff";
  cases.push_back({wrapped_y + "7f", false});
  cases.push_back({"01" + std::string(60, '0') + "80", false});
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) EXPECT_EQ(is_usable_identity_key_hex(c.key), c.usable) << c.key << " round " << round;
    std::reverse(cases.begin(), cases.end());
  }
}

TEST(Fingerprint, FirstSixDigestBytesInGroups) {
  EXPECT_EQ(ed25519_pubkey_fingerprint(kPubHex), "21FE-31DF-A154");
  std::string upper = kPubHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(ed25519_pubkey_fingerprint(" " + upper + " "), "21FE-31DF-A154");
  for (const std::string& bad : {kPubHex.substr(1), kPubHex + "0", kPubHex.substr(0, 63) + "z", std::string()}) {
    EXPECT_EQ(ed25519_pubkey_fingerprint(bad), "INVALID-KEY") << bad;
  }
}

// The only test in this program that uses the process-wide identity.
TEST(GlobalControllerIdentity, EphemeralUntilInitThenTheFileKey) {
  auto first = active_controller_identity();
  auto second = active_controller_identity();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->public_key_hex(), second->public_key_hex());

  wevi_test::TempDir tmp;
  auto loaded = init_global_controller_identity(tmp.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->public_key_hex(), ControllerIdentityKeypair::load_or_generate(tmp.path())->public_key_hex());
  EXPECT_EQ(active_controller_identity()->public_key_hex(), loaded->public_key_hex());
  // The copy held by an earlier connection still signs with its own key.
  const Transcript t = transcript_of(9);
  EXPECT_TRUE(verify_controller_transcript_signature(first->public_key_hex(), t, "c", *first->sign_transcript(t, "c")));

  // A data directory that gives no key falls back to an ephemeral key pair.
  wevi_test::TempDir broken;
  wevi_test::write_file(broken / "controller_ed25519.key", "bad");
  auto fallback = init_global_controller_identity(broken.path());
  ASSERT_TRUE(fallback);
  EXPECT_NE(fallback->public_key_hex(), loaded->public_key_hex());
  EXPECT_EQ(active_controller_identity()->public_key_hex(), fallback->public_key_hex());
  EXPECT_EQ(wevi_test::file_text(broken / "controller_ed25519.key"), "bad");
}
