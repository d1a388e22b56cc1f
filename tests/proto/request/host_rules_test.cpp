// The host's reading of request values: identifier rule, refusal codes,
// clamps at both ends and defaults.
#include <utility>

#include <gtest/gtest.h>

#include "proto/request/host_rules.hpp"

namespace wevi_proto::request {
namespace {

TEST(HostRules, TransferIdentifiers) {
  EXPECT_TRUE(is_safe_upload_id("a"));
  EXPECT_TRUE(is_safe_upload_id(std::string(64, 'x')));
  EXPECT_TRUE(is_safe_upload_id("5b3f8a52-0c1e-4c2a-9d7e-1f2a3b4c5d6e"));
  EXPECT_TRUE(is_safe_upload_id("A_z-09"));
  for (std::string_view bad : {"", "a.b", "a/b", "..", "a b", "é", "a\nb"}) EXPECT_FALSE(is_safe_upload_id(bad)) << bad;
  EXPECT_FALSE(is_safe_upload_id(std::string(65, 'x')));
}

TEST(HostRules, RefusalCodeHead) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"DELETE_PROTECTED_PATH: refusing to delete /", "DELETE_PROTECTED_PATH"},
      {"  PERM_MCP_DISABLED : agents are off", "PERM_MCP_DISABLED"},
      {"ABC: x", "ABC"},
      {"AB: too short", "fallback"},
      {"abc: lower case", "fallback"},
      {"1AB: digit first", "fallback"},
      {"A-B: dash", "fallback"},
      {"no colon at all", "fallback"},
      {"", "fallback"},
      {"A23456789012345678901234567890123456789012345678: 48 long", "A23456789012345678901234567890123456789012345678"},
      {"A234567890123456789012345678901234567890123456789: 49 long", "fallback"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(refusal_code(text, "fallback"), want) << text;
}

TEST(HostRules, HelloNames) {
  EXPECT_EQ(host_client_name("  "), "Wevi Controller");
  EXPECT_EQ(host_client_name(" Desk \n"), "Desk");
  EXPECT_EQ(host_client_name(std::string(100, 'n')), std::string(64, 'n'));
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "中";
  EXPECT_EQ(host_client_name(wide).size(), 64u * 3);  // characters, not bytes
  EXPECT_EQ(host_client_platform(" Android "), "android");
  EXPECT_TRUE(may_sign_out_host_account(host_client_platform(" Android ")));
  EXPECT_TRUE(may_sign_out_host_account("ios"));
  EXPECT_FALSE(may_sign_out_host_account("linux"));
  EXPECT_TRUE(wants_trust(std::nullopt, std::nullopt));
  EXPECT_FALSE(wants_trust(false, std::nullopt));
  EXPECT_TRUE(wants_trust(false, true));
  EXPECT_FALSE(wants_trust(true, false));
}

TEST(HostRules, StreamsAndCaptures) {
  EXPECT_EQ(applied_stream_fps(0), 1u);
  EXPECT_EQ(applied_stream_fps(60), 60u);
  EXPECT_EQ(frame_interval(60).count(), 16666);
  EXPECT_EQ(frame_interval(1000).count(), 4500);
  EXPECT_EQ(frame_interval(0).count(), 1'000'000);
  using C = wire::VideoFrameCodec;
  const std::pair<std::vector<C>, std::pair<bool, bool>> codecs[] = {
      {{}, {false, false}},
      {{C::RawRgba, C::Png}, {false, false}},
      {{C::H264AnnexB}, {true, false}},
      {{C::HevcAnnexB}, {true, true}},
      {{C::Png, C::HevcAnnexB, C::H264AnnexB, C::HevcAnnexB}, {true, true}},
  };
  for (const auto& [list, want] : codecs) {
    const auto got = choose_stream_codecs(list);
    EXPECT_EQ(std::make_pair(got.h264, got.hevc), want);
  }
  EXPECT_EQ(stream_height_cap(std::nullopt), std::nullopt);
  EXPECT_EQ(stream_height_cap(0u), std::nullopt);
  EXPECT_EQ(stream_height_cap(480u), 720u);
  EXPECT_EQ(stream_height_cap(1080u), 1080u);
  EXPECT_EQ(stream_height_cap(4320u), 2160u);
  EXPECT_EQ(stream_bitrate_bps(0u), std::nullopt);
  EXPECT_EQ(stream_bitrate_bps(50u), 100'000u);
  EXPECT_EQ(stream_bitrate_bps(2500u), 2'500'000u);
  EXPECT_EQ(stream_bitrate_bps(100000u), 60'000'000u);
  EXPECT_EQ(stream_bitrate_bps(4294967295u), 60'000'000u);  // no overflow in the multiplication
  EXPECT_EQ(thumbnail_width(0), 120u);
  EXPECT_EQ(thumbnail_width(640), 640u);
  EXPECT_EQ(thumbnail_width(100000), 2560u);
  const std::tuple<std::uint8_t, std::uint16_t, std::uint8_t, std::uint16_t> trees[] = {
      {0, 0, 8, 128}, {20, 3, 12, 8}, {5, 300, 5, 256}, {12, 256, 12, 256}};
  for (const auto& [d, n, want_d, want_n] : trees) {
    const auto got = ui_tree_limits(d, n);
    EXPECT_EQ(got.depth, want_d);
    EXPECT_EQ(got.nodes, want_n);
  }
}

TEST(HostRules, UploadsAndDownloads) {
  EXPECT_TRUE(is_file_transfer(std::string(" FILE ")));
  EXPECT_FALSE(is_file_transfer(std::nullopt));
  EXPECT_FALSE(is_file_transfer(std::string("  ")));
  EXPECT_FALSE(is_file_transfer(std::string("APK")));
  EXPECT_EQ(staged_extension("Game.APKS", false), "apks");
  EXPECT_EQ(staged_extension("game.apk", false), "apk");
  EXPECT_EQ(staged_extension("noext", false), "apk");
  // A plain file keeps the letters and digits of its extension, at most 12,
  // in their own case: a peer's name never shapes a path in the staging folder.
  const std::pair<std::string_view, std::string_view> plain[] = {
      {"report.PDF", "PDF"},
      {"archive.tar.gz", "gz"},
      {"report.Tar-GZ", "TarGZ"},
      {"x.p d f", "pdf"},
      {"x.a/../../etc", "etc"},
      {"x.abcdefghijklmnopqrstuvwxyz1234", "abcdefghijkl"},
      {"x.verylongextension17", "verylongexte"},
      {"noext", "bin"},
      {"trailing.", "bin"},
      {"x.-_/..", "bin"},
  };
  for (const auto& [name, ext] : plain) EXPECT_EQ(staged_extension(name, true), ext) << name;
  const std::string digest(64, 'a');
  EXPECT_EQ(normalize_sha256(std::string(64, 'A')), digest);
  std::string spaced;
  for (int i = 0; i < 32; ++i) spaced += "AA:";
  EXPECT_EQ(normalize_sha256(spaced), digest);
  EXPECT_EQ(normalize_sha256(std::string(63, 'a')), std::nullopt);
  EXPECT_EQ(normalize_sha256(std::string(65, 'a')), std::nullopt);
  EXPECT_TRUE(upload_chunk_fits(0, kMaxUploadChunkBytes, kMaxUploadChunkBytes));
  EXPECT_FALSE(upload_chunk_fits(0, kMaxUploadChunkBytes + 1, UINT64_MAX));
  EXPECT_FALSE(upload_chunk_fits(10, 11, 20));
  EXPECT_TRUE(upload_chunk_fits(10, 10, 20));
  EXPECT_FALSE(upload_chunk_fits(UINT64_MAX, 5, UINT64_MAX - 1));  // saturating end
  EXPECT_TRUE(upload_chunk_fits(UINT64_MAX, 0, UINT64_MAX));
  EXPECT_EQ(download_chunk_length(0), 1u);
  EXPECT_EQ(download_chunk_length(262144), 262144u);
  EXPECT_EQ(download_chunk_length(3'000'000), 2'097'152u);
  EXPECT_TRUE(download_chunk_eof(100, 0, 100));
  EXPECT_TRUE(download_chunk_eof(90, 10, 100));
  EXPECT_FALSE(download_chunk_eof(80, 10, 100));
  EXPECT_TRUE(download_chunk_eof(UINT64_MAX - 1, 10, UINT64_MAX));  // no overflow
}

TEST(HostRules, Terminals) {
  EXPECT_EQ(terminal_cols(0), 20);
  EXPECT_EQ(terminal_cols(1000), 400);
  EXPECT_EQ(terminal_rows(1), 6);
  EXPECT_EQ(terminal_rows(500), 200);
  EXPECT_EQ(attach_terminal_size(0, 40), std::nullopt);
  EXPECT_EQ(attach_terminal_size(80, 0), std::nullopt);
  const auto size = attach_terminal_size(1000, 2);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->cols, 400);
  EXPECT_EQ(size->rows, 6);
  EXPECT_EQ(terminal_title(std::string("  ")), std::nullopt);
  EXPECT_EQ(terminal_title(std::nullopt), std::nullopt);
  EXPECT_EQ(terminal_title(std::string(" build ")), "build");
  EXPECT_EQ(terminal_title(std::string(100, 't'), kRenameTitleChars), std::string(64, 't'));
  EXPECT_EQ(terminal_title(std::string(100, 't')), std::string(100, 't'));
}

TEST(HostRules, ExecAndTunnels) {
  ExecCommand cmd;
  EXPECT_FALSE(is_direct_exec(cmd));
  cmd.shell = " Direct ";
  EXPECT_TRUE(is_direct_exec(cmd));
  cmd.shell = "NONE";
  EXPECT_TRUE(is_direct_exec(cmd));
  cmd.shell = "/bin/bash";
  EXPECT_FALSE(is_direct_exec(cmd));
  cmd.args = {"-l"};
  EXPECT_TRUE(is_direct_exec(cmd));
  EXPECT_EQ(exec_timeout_ms(std::nullopt), 30'000u);
  EXPECT_EQ(exec_timeout_ms(1u), 200u);
  EXPECT_EQ(exec_timeout_ms(UINT64_MAX), 300'000u);
  EXPECT_EQ(exec_max_output_bytes(std::nullopt), 262'144u);
  EXPECT_EQ(exec_max_output_bytes(0u), 4096u);
  EXPECT_EQ(exec_max_output_bytes(UINT32_MAX), 2'097'152u);
  EXPECT_FALSE(loopback_port_allowed(1023));
  EXPECT_TRUE(loopback_port_allowed(1024));
  EXPECT_TRUE(loopback_port_allowed(65535));
  EXPECT_EQ(loopback_ttl_secs(std::nullopt), 180u);
  EXPECT_EQ(loopback_ttl_secs(0u), 5u);
  EXPECT_EQ(loopback_ttl_secs(1000u), 180u);
  EXPECT_EQ(tcp_tunnel_host(" [::1] "), "::1");
  EXPECT_EQ(tcp_tunnel_host("[[fe80::1]]"), "fe80::1");
  EXPECT_EQ(tcp_tunnel_host("nas.local"), "nas.local");
  EXPECT_EQ(tcp_tunnel_host(" [] "), std::nullopt);
  EXPECT_EQ(tcp_tunnel_host(""), std::nullopt);
}

}  // namespace
}  // namespace wevi_proto::request
