// The settings window: UI preferences, hosting this computer, the MCP
// gateway and the trusted controllers.
import { useI18n } from "../../i18n/i18n";
import type { ViewProps } from "../../router";
import { HostingSection } from "./HostingSection";
import { McpSection } from "./McpSection";
import { PreferencesSection } from "./PreferencesSection";
import { TrustedSection } from "./TrustedSection";

export function SettingsView(_props: ViewProps) {
  const { t } = useI18n();
  return (
    <main class="settings-view">
      <h1>{t("settings.windowTitle")}</h1>
      <div class="grid">
        <HostingSection />
        <McpSection />
        <PreferencesSection />
        <TrustedSection />
      </div>
    </main>
  );
}
