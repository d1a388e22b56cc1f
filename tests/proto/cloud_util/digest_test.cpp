// Hex text, SHA-256 digests and the account hint, against known answers and
// against coreutils' sha256sum.
#include "proto/cloud_util/digest.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "proto/cloud_util/hex.hpp"

namespace wevi_proto::cloud {
namespace {

TEST(HexEncode, LowerCaseTwoDigitsPerByte) {
  const std::array<std::uint8_t, 3> bytes{0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex_encode(bytes), "00abff");
  EXPECT_EQ(hex_encode(std::string_view("\x01\x7f\x80", 3)), "017f80");
  EXPECT_EQ(hex_encode(std::string_view()), "");
}

TEST(Sha256HexStr, KnownAnswers) {
  EXPECT_EQ(sha256_hex_str(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex_str("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex_str("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// sha256sum of the text written to a temporary file.
std::string sha256sum(const std::string& text) {
  char path[] = "/tmp/wevi-digest-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  close(fd);
  std::ofstream(path, std::ios::binary) << text;
  std::string out;
  if (FILE* p = popen(("sha256sum " + std::string(path)).c_str(), "r")) {
    char buf[128];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  unlink(path);
  return out.substr(0, 64);
}

TEST(AccountHint, FirstEightDigestBytesOfTheUntrimmedId) {
  EXPECT_EQ(account_hint_for_user("abc"), "ba7816bf8f01cfea");
  for (const std::string& id :
       std::vector<std::string>{"user-42", " user-42 ", "用户七号", std::string(1000, 'x'), std::string("a\0b", 3)}) {
    const std::string hint = account_hint_for_user(id);
    EXPECT_EQ(hint.size(), 16u);
    EXPECT_EQ(hint, sha256sum(id).substr(0, 16)) << id;
    EXPECT_EQ(hint, sha256_hex_str(id).substr(0, 16));
  }
  EXPECT_NE(account_hint_for_user("user-42"), account_hint_for_user(" user-42 "));
}

}  // namespace
}  // namespace wevi_proto::cloud
