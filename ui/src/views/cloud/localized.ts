// The cloud's records carry each text in Chinese and in English: the UI's
// language first, the other one when that is empty.
import type { Language } from "../../i18n/i18n";

export function localized(language: Language, zh: string, en: string): string {
  return language === "zh-CN" ? zh || en : en || zh;
}

export function localizedList(language: Language, zh: string[], en: string[]): string[] {
  return language === "zh-CN" ? (zh.length ? zh : en) : en.length ? en : zh;
}

// Only web addresses are offered as links (the core opens no other kind).
export function webLink(url: string): string | null {
  const u = url.trim();
  return /^https?:\/\//i.test(u) ? u : null;
}
