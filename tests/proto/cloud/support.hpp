// Helpers of the cloud record tests: an Ed25519 authority made with the
// openssl command line (a real peer that signs and verifies), and reading a
// record into a one-line outcome text for case tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "proto/cloud_util/hex.hpp"
#include "proto/json/record.hpp"

namespace wevi_proto::cloud::test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A fresh Ed25519 key in a private temporary directory, used through the
// `openssl` tool: signs texts and verifies signatures the way the cloud
// authority's own tooling would.
class OpensslAuthority {
 public:
  OpensslAuthority() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wevi-cloud-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    if (!run("openssl genpkey -algorithm ed25519 -out " + q("key.pem")) ||
        !run("openssl pkey -in " + q("key.pem") + " -pubout -out " + q("pub.pem")) ||
        !run("openssl pkey -in " + q("key.pem") + " -pubout -outform DER -out " + q("pub.der")))
      return;
    const std::string der = read_file(dir_ / "pub.der");
    if (der.size() != 44) return;  // SubjectPublicKeyInfo prefix + 32 key bytes
    pubkey_hex_ = hex_encode(std::string_view(der).substr(12));
  }
  ~OpensslAuthority() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  OpensslAuthority(const OpensslAuthority&) = delete;
  OpensslAuthority& operator=(const OpensslAuthority&) = delete;

  bool ready() const { return pubkey_hex_.size() == 64; }
  const std::string& pubkey_hex() const { return pubkey_hex_; }

  // 128 hex digits, or empty when the tool failed.
  std::string sign_hex(std::string_view message) const {
    write_file(dir_ / "msg", message);
    if (!run("openssl pkeyutl -sign -rawin -inkey " + q("key.pem") + " -in " + q("msg") + " -out " + q("sig")))
      return {};
    return hex_encode(read_file(dir_ / "sig"));
  }

  // The tool's verdict on raw signature bytes over the message.
  bool openssl_verifies(std::string_view message, std::string_view signature) const {
    write_file(dir_ / "msg", message);
    write_file(dir_ / "sig", signature);
    return run("openssl pkeyutl -verify -rawin -pubin -inkey " + q("pub.pem") + " -in " + q("msg") + " -sigfile " +
               q("sig"));
  }

 private:
  std::string q(std::string_view name) const { return "'" + (dir_ / name).string() + "'"; }
  static bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

  std::filesystem::path dir_;
  std::string pubkey_hex_;
};

// "ok " and the text (out of line: g++ 12 misreads the inlined
// concatenation of a literal and a string as an overflow).
[[gnu::noinline]] inline std::string ok(std::string_view text) {
  std::string out = "ok ";
  out.append(text);
  return out;
}

// "ok <compact text>" or the fault with its position, for case tables.
template <class T>
std::string outcome(std::string_view text) {
  auto v = json::read_text<T>(text);
  return v ? "ok " + json::write_text(*v) : v.error().to_string();
}

// As outcome, with the fault's message only (no position).
template <class T>
std::string message_outcome(std::string_view text) {
  auto v = json::read_text<T>(text);
  return v ? "ok " + json::write_text(*v) : v.error().message;
}

// As message_outcome, from content captured before its tag.
template <class T>
std::string buffered_outcome(std::string_view text) {
  json::Reader r(text, json::Reader::Source::Buffered);
  T v{};
  return json_read(r, v) && r.finish() ? "ok " + json::write_text(v) : r.error().message;
}

// The same from an already parsed value (no position in faults).
template <class T>
std::string value_outcome(std::string_view text) {
  auto v = json::read_value<T>(nlohmann::json::parse(text));
  return v ? "ok " + json::write_text(*v) : v.error().to_string();
}

}  // namespace wevi_proto::cloud::test
