// The settings window: UI preferences, hosting this computer, the MCP
// gateway, the trusted controllers, the private cloud, the relays and updates.
import { useI18n } from "../../i18n/i18n";
import type { ViewProps } from "../../router";
import { HostingSection } from "./HostingSection";
import { McpSection } from "./McpSection";
import { OfficialRelaysSection } from "./OfficialRelaysSection";
import { PreferencesSection } from "./PreferencesSection";
import { PrivateCloudSection } from "./PrivateCloudSection";
import { SelfHostedRelaysSection } from "./SelfHostedRelaysSection";
import { TrustedSection } from "./TrustedSection";
import { UpdatesSection } from "./UpdatesSection";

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
        <PrivateCloudSection />
        <SelfHostedRelaysSection />
        <OfficialRelaysSection />
        <UpdatesSection />
      </div>
    </main>
  );
}
