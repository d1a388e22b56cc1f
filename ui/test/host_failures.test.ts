import { describe, expect, it } from "vitest";

import { enUS, zhCN } from "../src/i18n/catalog";
import { describeHostFailure, HOST_FAILURES, hostFailureCode, lockoutSeconds } from "../src/i18n/host_failures";
import { translator } from "../src/i18n/i18n";
import { InvokeError } from "../src/ipc/invoke";

const en = translator("en-US");
const zh = translator("zh-CN");
const CJK = /[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/;

describe("a failure the window words itself", () => {
  // The texts as our host and client give them, code first or inside.
  it.each<[string, string, string]>([
    [
      "invalid_pin_or_token: 安全码或连接密码错误",
      "The PIN or access code is wrong. Check it in the host's Settings and try again.",
      "安全码或连接密码错误。请在被控端的设置中核对后重试。",
    ],
    [
      "invalid_pin_or_token: 安全码或连接密码错误，请重新输入或在被控端点击同意",
      "The PIN or access code is wrong. Check it in the host's Settings and try again.",
      "安全码或连接密码错误。请在被控端的设置中核对后重试。",
    ],
    [
      "rate_limited: 检测到多次错误安全密码尝试，新设备口令验证已保护锁定（请 55 秒后重试；已信任配对设备不受影响）",
      "Too many wrong PINs. Try again in 55 s.",
      "错误的安全码次数过多，请 55 秒后重试。",
    ],
    [
      "rate_limited: 安全码或连接密码错误次数过多，已触发防爆破保护锁定 60 秒",
      "Too many wrong PINs. Try again in 60 s.",
      "错误的安全码次数过多，请 60 秒后重试。",
    ],
    [
      "rate_limited: 安全码或连接密码连续错误次数过多，连接已关闭",
      "Too many wrong PINs: the host closed the connection. Connect again with the right PIN or access code.",
      "错误的安全码次数过多，被控端已关闭连接。请用正确的安全码或连接密码重新连接。",
    ],
    [
      "pin_or_token_required: 请输入被控端安全码或连接密码",
      "This device asks for its PIN or access code. Enter it (the host's Settings show both) and connect again.",
      "该设备需要安全码或连接密码。请输入（被控端的设置中可以看到）后重新连接。",
    ],
    [
      "manual_rejected: 等待被控端授权超时（30秒）",
      "The person at the device declined, or did not answer in time. Ask them and connect again.",
      "被控端的用户拒绝了连接，或没有及时回应。请联系对方后重新连接。",
    ],
    [
      "HOST_IDENTITY_MISMATCH: 被控设备公钥指纹冲突，已阻断连接",
      "The device that answered is not the one expected: its identity differs from the one saved for it. Something may stand in between, or it was reinstalled; if it was reinstalled, remove it from Saved devices and connect again.",
      "应答的设备不是预期的设备：其身份与保存的不一致。可能有人在中间拦截，或设备已重装；若确已重装，请从已保存的设备中删除后重新连接。",
    ],
    [
      "kicked_by_host_user: 被控端用户已主动断开本次远程连接",
      "The person at the device ended this remote session. Ask them before you connect again.",
      "被控端用户已主动断开本次远程连接。如需继续，请联系对方后重新连接。",
    ],
    [
      "smart connect failed: self_connection_forbidden: 不能远程连接本机自身（已自动拦截自连死循环）",
      "That is this computer. Enter the address or peer code of another device.",
      "这是本机。请输入另一台设备的地址或设备码。",
    ],
  ])("%s", (text, english, chinese) => {
    expect(describeHostFailure(text, en)).toBe(english);
    expect(describeHostFailure(new Error(text), zh)).toBe(chinese);
  });

  it.each([
    "connection closed during handshake",
    "不能远程连接本机自身（已自动拦截自连死循环）",
    "custom_refusal: 被控端拒绝",
    "xrate_limited: not our code",
    "invalid_pin_or_token_v2: a longer word",
  ])("shows %s as it stands: no code it knows", (text) => {
    expect(hostFailureCode(text)).toBeNull();
    expect(describeHostFailure(text, en)).toBe(text);
  });

  it("a command that gave no answer says so with its bound", () => {
    const late = new InvokeError("connect_zivara_host", "timeout", "invalid_pin_or_token", 90_000);
    expect(describeHostFailure(late, en)).toBe("connect_zivara_host gave no answer within 90 s.");
  });

  it("reads the lock-out's seconds out of the host's text", () => {
    expect(lockoutSeconds("（请 7 秒后重试；已信任配对设备不受影响）")).toBe(7);
    expect(lockoutSeconds("已触发防爆破保护锁定 3600 秒")).toBe(3600);
    expect(lockoutSeconds("连接已关闭")).toBeNull();
  });

  it("every code it knows has its own text in both languages, the English one without Chinese", () => {
    const keys = Object.values(HOST_FAILURES);
    expect(new Set(keys).size).toBe(keys.length);
    for (const key of [...keys, "failure.rateLimitedClosed" as const]) {
      expect(enUS[key]).toBeTruthy();
      expect(enUS[key]).not.toMatch(CJK);
      expect(zhCN[key]).toMatch(CJK);
    }
  });
});
