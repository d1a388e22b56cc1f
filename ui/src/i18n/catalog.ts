// The UI's texts in its two languages. en-US is complete; a key missing from
// zh-CN falls back to en-US. "{name}" marks a parameter.
import { remoteEnUS, remoteZhCN } from "../remote/texts";

export type Language = "en-US" | "zh-CN";

export const enUS = {
  "app.title": "Wevi Zivara",
  "app.loading": "Loading…",
  "app.renderFailed": "The window could not be drawn. Close it and open it again.",
  "error.timeout": "{command} gave no answer within {seconds} s.",
  "error.unavailable": "Not available in this build.",
  "view.unknown": "Unknown view “{view}”.",
  ...remoteEnUS,
} as const;

export type TextKey = keyof typeof enUS;

export const zhCN: Partial<Record<TextKey, string>> = {
  "app.title": "Wevi Zivara",
  "app.loading": "正在加载…",
  "app.renderFailed": "窗口无法显示，请关闭后重新打开。",
  "error.timeout": "{command} 在 {seconds} 秒内没有应答。",
  "error.unavailable": "此版本不提供该功能。",
  "view.unknown": "未知视图“{view}”。",
  ...remoteZhCN,
};

export const catalogs: Record<Language, Partial<Record<TextKey, string>>> = { "en-US": enUS, "zh-CN": zhCN };
