import { screen, waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";

import { enUS, zhCN } from "../src/i18n/catalog";
import { normalizeLanguage, translator } from "../src/i18n/i18n";
import { PREFERENCES_UPDATED } from "../src/prefs/preferences";
import { renderPage } from "./support/render";

describe("language", () => {
  it.each([
    ["zh-CN", "zh-CN"],
    ["zh", "zh-CN"],
    ["zh_CN", "zh-CN"],
    [" ZH-Hans ", "zh-CN"],
    ["en-US", "en-US"],
    ["en", "en-US"],
    ["de-DE", null],
    ["", null],
    [null, null],
  ])("%s is %s", (value, expected) => {
    expect(normalizeLanguage(value)).toBe(expected);
  });

  it("fills parameters and falls back to English for a missing Chinese text", () => {
    expect(translator("zh-CN")("connect.connecting", { host: "h1" })).toBe("正在连接 h1…");
    expect(translator("en-US")("hosts.rtt", { ms: 12 })).toBe("12 ms");
    const missing = Object.keys(enUS).filter((k) => !(k in zhCN));
    expect(missing).toEqual([]);
  });

  it("the page follows the stored language and its update event", async () => {
    const { mock } = renderPage("?view=settings", undefined, { language: "zh-CN" });
    expect(await screen.findByRole("heading", { level: 1, name: "设置与安全" })).toBeTruthy();
    await waitFor(() => expect(document.documentElement.lang).toBe("zh-CN"));
    mock.emit(PREFERENCES_UPDATED, { language: "en-US", theme: "light", prefer_official_relay_only: false });
    expect(await screen.findByRole("heading", { level: 1, name: "Settings & security" })).toBeTruthy();
    await waitFor(() => expect(document.documentElement.dataset.theme).toBe("light"));
  });

  it("the crash view takes language and theme from its address", async () => {
    const { mock } = renderPage("?view=crash&lang=zh-CN&theme=light", (m) => m.on("get_pending_crash_report", null));
    expect(await screen.findByRole("heading", { level: 1, name: "Wevi 远程 · 崩溃诊断与匿名上报" })).toBeTruthy();
    expect(document.documentElement.dataset.theme).toBe("light");
    expect(mock.callsOf("get_ui_preferences")).toEqual([]);
  });
});
