// Deleting the account: its password, then a confirmation; once the cloud
// accepted, the core has signed this device out and its signed-out account
// goes to the account screen. A refusal (a wrong password) changes nothing.
// A local account, which has no cloud, has nothing to delete there.
import { useId, useRef, useState } from "preact/hooks";

import { cloud } from "../../api/cloud";
import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { CLOUD_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";
import { Dialog } from "../../ui/Dialog";
import type { AccountSectionProps } from "../account/sections";

export function DeleteAccount({ session, onSession }: AccountSectionProps) {
  const { t } = useI18n();
  const passwordId = useId();
  const textId = useId();
  const password = useRef<HTMLInputElement>(null);
  const [confirming, setConfirming] = useState(false);
  const [done, setDone] = useState(false);
  const remove = useCall();
  const onSubmit = (e: Event) => {
    e.preventDefault();
    setDone(false);
    remove.reset();
    setConfirming(true);
  };
  const onConfirm = async () => {
    setConfirming(false);
    const field = password.current;
    const value = field?.value ?? "";
    if (field) field.value = "";
    const view = await remove.run(CLOUD_MS, () => cloud.deleteAccount(value));
    if (!view) {
      field?.focus();
      return;
    }
    setDone(true);
    onSession(view);
  };
  if (!session.cloud_url && !done) return null;
  return (
    <section class="card" aria-labelledby="deletion-title">
      <h3 id="deletion-title">{t("deletion.title")}</h3>
      <p class="muted">{t("deletion.intro")}</p>
      <form onSubmit={onSubmit}>
        <label for={passwordId}>{t("deletion.password")}</label>
        <input id={passwordId} ref={password} type="password" autocomplete="current-password" />
        <CallStatus state={remove.state} busyText={t("deletion.deleting")} />
        {done && (
          <p class="status" role="status">
            {t("deletion.done")}
          </p>
        )}
        <button type="submit" class="danger" disabled={remove.state.status === "running"}>
          {t("deletion.start")}
        </button>
      </form>
      {confirming && (
        <Dialog title={t("deletion.confirmTitle")} onCancel={() => setConfirming(false)} describedBy={textId}>
          <p id={textId}>{t("deletion.confirmText")}</p>
          <div class="actions">
            <button type="button" onClick={() => setConfirming(false)}>
              {t("common.cancel")}
            </button>
            <button type="button" class="danger" onClick={onConfirm}>
              {t("deletion.confirm")}
            </button>
          </div>
        </Dialog>
      )}
    </section>
  );
}
