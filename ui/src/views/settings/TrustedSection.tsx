// Controllers this computer trusts without a PIN, kept current while the window is open;
// each can be revoked, or all (the host then ends their sessions).
import { useState } from "preact/hooks";

import { HOST_GUARD_UPDATED, trusted } from "../../api/settings";
import { useI18n } from "../../i18n/i18n";
import { useEvent } from "../../ipc/events";
import { useCall } from "../../ipc/useCall";
import { useLoad } from "../../ipc/useLoad";
import { QUICK_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";
import { Dialog } from "../../ui/Dialog";

export function TrustedSection() {
  const { t } = useI18n();
  const list = useLoad(QUICK_MS, trusted.list);
  // The host tells every window when its trust changes (a controller enrolled, say).
  useEvent(HOST_GUARD_UPDATED, () => void list.reload());
  const change = useCall();
  const [confirming, setConfirming] = useState(false);
  const revoke = async (id: string) => {
    const left = await change.run(QUICK_MS, () => trusted.revoke(id));
    if (left) list.setValue(left);
  };
  const clearAll = async () => {
    setConfirming(false);
    if ((await change.run(QUICK_MS, trusted.clear)) !== undefined) await list.reload();
  };
  const entries = list.value ?? [];
  return (
    <section class="card" aria-labelledby="trusted-title">
      <h2 id="trusted-title">{t("trusted.title")}</h2>
      <CallStatus state={list.state} />
      {list.value && entries.length === 0 && <p class="muted">{t("trusted.none")}</p>}
      {entries.length > 0 && (
        <>
          <ul class="rows" aria-label={t("trusted.title")}>
            {entries.map((c) => (
              <li key={c.controller_id} class="row">
                <span>
                  <strong>{c.display_name || c.controller_id}</strong>{" "}
                  <span class="muted">
                    {c.platform} · {c.pubkey_fingerprint}
                  </span>
                </span>
                <button
                  type="button"
                  aria-label={t("trusted.revokeNamed", { name: c.display_name || c.controller_id })}
                  onClick={() => revoke(c.controller_id)}
                >
                  {t("trusted.revoke")}
                </button>
              </li>
            ))}
          </ul>
          <button type="button" onClick={() => setConfirming(true)}>
            {t("trusted.clear")}
          </button>
        </>
      )}
      <CallStatus state={change.state} />
      {confirming && (
        <Dialog title={t("trusted.clearTitle")} onCancel={() => setConfirming(false)}>
          <p>{t("trusted.clearText", { count: entries.length })}</p>
          <div class="actions">
            <button type="button" onClick={() => setConfirming(false)}>
              {t("common.cancel")}
            </button>
            <button type="button" class="danger" onClick={clearAll}>
              {t("trusted.clear")}
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
}
