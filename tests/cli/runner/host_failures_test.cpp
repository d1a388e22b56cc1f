// The command line's English for the codes hosts put into their failure texts, read from
// the window's own table, and the error lines that carry it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/runner/host_failures.hpp"
#include "cli/runner/steps.hpp"

namespace {

using wevi_cli::runner::host_failure_in;
using wevi_cli::runner::tool_error_line;

TEST(HostFailures, KnownCodesAreSaidInEnglishWithTheHostsDetailsKept) {
  const struct {
    std::string text;
    std::string code, sentence;
  } cases[] = {
      {"manual_rejected: 被控端超时未确认本次远控申请", "manual_rejected",
       "The person at the device declined, or did not answer in time. Ask them and connect again."},
      {"manual_rejected: 等待被控端授权超时（30秒）", "manual_rejected",
       "The person at the device declined, or did not answer in time. Ask them and connect again."},
      {"kicked_by_host_user: 被控端用户已主动断开本次远程连接", "kicked_by_host_user",
       "The person at the device ended this remote session. Ask them before you connect again."},
      // A fingerprint is a detail no sentence gives: it stays, as the host wrote it.
      {"HOST_IDENTITY_MISMATCH: 被控设备公钥指纹不匹配（期望 ab12cd34，实际 ef56ab78）", "HOST_IDENTITY_MISMATCH",
       "The device that answered is not the one expected: its identity differs from the one saved for it. "
       "Something may stand in between, or it was reinstalled; if it was reinstalled, remove it from Saved devices "
       "and connect again. (被控设备公钥指纹不匹配（期望 ab12cd34，实际 ef56ab78）)"},
      {"smart connect failed: self_connection_forbidden: 不能远程连接本机自身", "self_connection_forbidden",
       "That is this computer. Enter the address or peer code of another device."},
      {"rate_limited: 检测到多次错误安全密码尝试（请 55 秒后重试）", "rate_limited",
       "Too many wrong PINs. Try again in 55 s."},
      {"rate_limited: 安全码或连接密码连续错误次数过多，连接已关闭", "rate_limited",
       "Too many wrong PINs: the host closed the connection. Connect again with the right PIN or access code."},
  };
  for (const auto& c : cases) {
    const auto failure = host_failure_in(c.text);
    ASSERT_TRUE(failure) << c.text;
    EXPECT_EQ(failure->code, c.code) << c.text;
    EXPECT_EQ(failure->sentence, c.sentence) << c.text;
  }
  for (const std::string_view plain :
       {"connection closed during handshake", "xmanual_rejected: not ours", "manual_rejected_v2: a longer word", ""})
    EXPECT_FALSE(host_failure_in(plain)) << plain;
}

TEST(HostFailures, TheErrorLineNamesTheCodeOnce) {
  using wevi_cli::runner::ToolError;
  const auto line = [](std::string code, std::string message) {
    return tool_error_line(ToolError{std::move(code), std::move(message), nlohmann::json::object()});
  };
  // The tool's code took the host's code off the message's beginning.
  EXPECT_EQ(line("HOST_IDENTITY_MISMATCH", "被控端未返回有效的 Ed25519 主机身份公钥"),
            "error [HOST_IDENTITY_MISMATCH]: The device that answered is not the one expected: its identity differs "
            "from the one saved for it. Something may stand in between, or it was reinstalled; if it was "
            "reinstalled, remove it from Saved devices and connect again. (被控端未返回有效的 Ed25519 主机身份公钥)");
  EXPECT_EQ(line("EXECUTION_FAILED", "manual_rejected: 被控端超时未确认本次远控申请"),
            "error [EXECUTION_FAILED]: manual_rejected: The person at the device declined, or did not answer in "
            "time. Ask them and connect again.");
  EXPECT_EQ(line("SESSION_LOST", "connection closed"), "error [SESSION_LOST]: connection closed");
}

}  // namespace
