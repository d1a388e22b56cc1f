// Hosting this computer: on or off, the security PIN, the rotating access
// code, approval by the person at this computer, and what a controller or an
// agent may use here.
import { useId, useRef } from "preact/hooks";

import {
  hosting,
  HOST_GUARD_UPDATED,
  type HostMcpOption,
  type HostPreference,
  type HostStatus,
} from "../../api/settings";
import { useI18n, type TextKey } from "../../i18n/i18n";
import { useEvent } from "../../ipc/events";
import { useCall } from "../../ipc/useCall";
import { useLoad } from "../../ipc/useLoad";
import { HOSTING_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";
import { Switch } from "../../ui/Switch";

const options: [HostMcpOption, keyof HostStatus, TextKey][] = [
  ["allowZivaraTerminal", "allow_zivara_terminal", "hosting.allowTerminal"],
  ["mcpAllowed", "mcp_allowed", "hosting.mcpAllowed"],
  ["mcpAllowTerminalExec", "mcp_allow_terminal_exec", "hosting.mcpTerminalExec"],
  ["mcpAllowFileRead", "mcp_allow_file_read", "hosting.mcpFileRead"],
  ["mcpAllowFileWrite", "mcp_allow_file_write", "hosting.mcpFileWrite"],
  ["mcpAllowScreenCapture", "mcp_allow_screen_capture", "hosting.mcpScreenCapture"],
  ["mcpAllowGuiInput", "mcp_allow_gui_input", "hosting.mcpGuiInput"],
];

const preferences: [HostPreference, keyof HostStatus, TextKey][] = [
  ["rememberHostingState", "remember_hosting_state", "hosting.rememberHosting"],
  ["launchAtLogin", "launch_at_login", "hosting.launchAtLogin"],
  ["closeToTray", "close_to_tray", "hosting.closeToTray"],
  ["silentAutostart", "silent_autostart", "hosting.silentAutostart"],
];

export function HostingSection() {
  const { t } = useI18n();
  const status = useLoad(HOSTING_MS, hosting.status);
  const change = useCall();
  useEvent(HOST_GUARD_UPDATED, () => void status.reload());
  const apply = async (call: () => Promise<HostStatus>) => {
    const next = await change.run(HOSTING_MS, call);
    if (next) status.setValue(next);
  };
  const s = status.value;
  return (
    <section class="card" aria-labelledby="hosting-title">
      <h2 id="hosting-title">{t("hosting.title")}</h2>
      <CallStatus state={status.state} />
      {s && (
        <>
          <Switch
            label={t("hosting.enabled")}
            description={s.listening ? t("hosting.listening", { port: s.wrp_port }) : t("hosting.stopped")}
            checked={s.listening}
            onChange={(on) => apply(on ? hosting.resume : hosting.stopAll)}
          />
          <PinForm hasPin={s.has_static_pin} apply={apply} />
          <Switch
            label={t("hosting.accessCode")}
            checked={s.dynamic_token_enabled}
            onChange={(on) => apply(() => hosting.setSecurity({ dynamicTokenEnabled: on }))}
          />
          {s.dynamic_token_enabled && s.dynamic_token && (
            <p class="code-line">
              <span>{t("hosting.currentCode")}</span> <code>{s.dynamic_token}</code>
              <button type="button" onClick={() => apply(hosting.rotateToken)}>
                {t("hosting.rotate")}
              </button>
            </p>
          )}
          <Switch
            label={t("hosting.approval")}
            checked={s.manual_approval_enabled}
            onChange={(on) => apply(() => hosting.setSecurity({ manualApprovalEnabled: on }))}
          />
          <Switch
            label={t("hosting.sameAccount")}
            checked={!!s.require_verify_for_same_account}
            onChange={(on) => apply(() => hosting.setSecurity({ requireVerifyForSameAccount: on }))}
          />
          <fieldset>
            <legend>{t("hosting.permissions")}</legend>
            {options.map(([key, field, label]) => (
              <Switch
                key={key}
                label={t(label)}
                checked={!!s[field]}
                onChange={(on) => apply(() => hosting.setOptions({ [key]: on }))}
              />
            ))}
          </fieldset>
          <fieldset>
            <legend>{t("hosting.startup")}</legend>
            {preferences.map(([key, field, label]) =>
              key === "closeToTray" && s.tray_available === false ? (
                <p key={key} class="muted">
                  {t("hosting.noTray")}
                </p>
              ) : (
                <Switch
                  key={key}
                  label={t(label)}
                  checked={!!s[field]}
                  onChange={(on) => apply(() => hosting.setPreferences({ [key]: on }))}
                />
              ),
            )}
          </fieldset>
        </>
      )}
      <CallStatus state={change.state} />
    </section>
  );
}

function PinForm({ hasPin, apply }: { hasPin: boolean; apply: (call: () => Promise<HostStatus>) => void }) {
  const { t } = useI18n();
  const pinId = useId();
  const field = useRef<HTMLInputElement>(null);
  const onSubmit = (e: Event) => {
    e.preventDefault();
    const value = field.current!.value;
    field.current!.value = "";
    if (value.trim()) apply(() => hosting.setPin(value));
  };
  return (
    <form class="pin-form" onSubmit={onSubmit}>
      <label for={pinId}>
        {t("hosting.pin")} <span class="muted">({hasPin ? t("hosting.pinSet") : t("hosting.pinNone")})</span>
      </label>
      <input id={pinId} ref={field} type="password" autocomplete="new-password" />
      <div class="actions">
        <button type="submit">{t("hosting.setPin")}</button>
        {hasPin && (
          <button type="button" onClick={() => apply(() => hosting.setPin(null))}>
            {t("hosting.clearPin")}
          </button>
        )}
      </div>
    </form>
  );
}
