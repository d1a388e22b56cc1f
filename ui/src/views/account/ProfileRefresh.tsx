// The account's profile and this device's lease as the cloud holds them now:
// asked for once when the signed-in account is shown (a display name or
// avatar changed on another device, a lease renewed by the cloud), and again
// on request. A local account has no cloud to ask.
import { useEffect, useState } from "preact/hooks";

import { account } from "../../api/account";
import { useI18n } from "../../i18n/i18n";
import { CLOUD_MS } from "../../ipc/timeouts";
import { useCall } from "../../ipc/useCall";
import { CallStatus } from "../../ui/CallStatus";
import type { AccountSectionProps } from "./sections";

export function ProfileRefresh({ session, onSession }: AccountSectionProps) {
  const { t } = useI18n();
  const call = useCall();
  const [done, setDone] = useState(false);
  const cloudUrl = session.cloud_url;
  const refresh = async () => {
    setDone(false);
    const view = await call.run(CLOUD_MS, account.refreshPolicy);
    if (!view) return;
    setDone(true);
    onSession(view);
  };
  useEffect(() => {
    if (cloudUrl) void refresh();
  }, [cloudUrl]);
  if (!cloudUrl) return null;
  return (
    <section class="card" aria-labelledby="profile-refresh-title">
      <h3 id="profile-refresh-title">{t("profile.title")}</h3>
      <div class="actions">
        <button type="button" disabled={call.state.status === "running"} onClick={() => void refresh()}>
          {t("profile.refresh")}
        </button>
      </div>
      <CallStatus state={call.state} busyText={t("profile.refreshing")} />
      {done && call.state.status === "idle" && (
        <p class="status" role="status">
          {t("profile.refreshed")}
        </p>
      )}
    </section>
  );
}
