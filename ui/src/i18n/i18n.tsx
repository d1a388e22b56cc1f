// Language choice and text lookup. The language comes from the UI
// preferences (or the crash view's `lang` parameter) and follows the
// "wevi-ui-preferences-updated" event.
import { createContext, type ComponentChildren } from "preact";
import { useContext, useMemo } from "preact/hooks";

import { catalogs, enUS, type Language, type TextKey } from "./catalog";

export type { Language, TextKey };
export type Params = Record<string, string | number>;
export type Translate = (key: TextKey, params?: Params) => string;

// Any spelling of Chinese ("zh", "zh_CN", "zh-Hans") is zh-CN; everything else en-US.
export function normalizeLanguage(value: string | null | undefined): Language | null {
  if (!value) return null;
  const v = value.trim().toLowerCase().replace("_", "-");
  if (v === "zh" || v.startsWith("zh-")) return "zh-CN";
  if (v === "en" || v.startsWith("en-")) return "en-US";
  return null;
}

export function systemLanguage(): Language {
  return normalizeLanguage(typeof navigator === "undefined" ? null : navigator.language) ?? "en-US";
}

export function translator(language: Language): Translate {
  const catalog = catalogs[language];
  return (key, params) => {
    const text = catalog[key] ?? enUS[key] ?? key;
    if (!params) return text;
    return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in params ? String(params[name]) : whole));
  };
}

interface I18n {
  language: Language;
  t: Translate;
}

const I18nContext = createContext<I18n>({ language: "en-US", t: translator("en-US") });

export function I18nProvider({ language, children }: { language: Language; children: ComponentChildren }) {
  const value = useMemo(() => ({ language, t: translator(language) }), [language]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18n {
  return useContext(I18nContext);
}
