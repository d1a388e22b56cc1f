// Language, theme and the official-relays-only choice, kept by the core.
import { useId } from "preact/hooks";

import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { QUICK_MS } from "../../ipc/timeouts";
import { syncPreferences, usePreferences } from "../../prefs/preferences";
import { CallStatus } from "../../ui/CallStatus";
import { Switch } from "../../ui/Switch";

export function PreferencesSection() {
  const { t, language } = useI18n();
  const prefs = usePreferences();
  const save = useCall();
  const langId = useId();
  const themeId = useId();
  const change = (c: Parameters<typeof syncPreferences>[0]) => save.run(QUICK_MS, () => syncPreferences(c));
  return (
    <section class="card" aria-labelledby="prefs-title">
      <h2 id="prefs-title">{t("prefs.title")}</h2>
      <label for={langId}>{t("prefs.language")}</label>
      <select id={langId} value={language} onChange={(e) => change({ language: (e.currentTarget as HTMLSelectElement).value })}>
        <option value="en-US">English</option>
        <option value="zh-CN">简体中文</option>
      </select>
      <label for={themeId}>{t("prefs.theme")}</label>
      <select
        id={themeId}
        value={prefs?.theme === "light" ? "light" : "dark"}
        onChange={(e) => change({ theme: (e.currentTarget as HTMLSelectElement).value })}
      >
        <option value="dark">{t("prefs.themeDark")}</option>
        <option value="light">{t("prefs.themeLight")}</option>
      </select>
      <Switch
        label={t("prefs.officialRelayOnly")}
        checked={!!prefs?.prefer_official_relay_only}
        onChange={(on) => change({ preferOfficialRelayOnly: on })}
      />
      <CallStatus state={save.state} />
    </section>
  );
}
