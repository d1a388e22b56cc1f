// The host asks before it lets this controller in: either for its security
// PIN, or it waits for the person at the host to approve.
import { useEffect, useId, useRef, useState } from "preact/hooks";

import { connection, type AuthPendingNotice } from "../../api/connection";
import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { SUBMIT_AUTH_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";
import { Dialog } from "../../ui/Dialog";

export function AuthDialog({ notice, onCancel }: { notice: AuthPendingNotice; onCancel: () => void }) {
  return notice.manual_approval_active ? (
    <ApprovalWait notice={notice} onCancel={onCancel} />
  ) : (
    <PinPrompt notice={notice} onCancel={onCancel} />
  );
}

function PinPrompt({ notice, onCancel }: { notice: AuthPendingNotice; onCancel: () => void }) {
  const { t } = useI18n();
  const pinId = useId();
  const pin = useRef<HTMLInputElement>(null);
  const [trust, setTrust] = useState(false);
  const [sent, setSent] = useState(false);
  const submit = useCall();
  const onSubmit = async (e: Event) => {
    e.preventDefault();
    const field = pin.current!;
    const value = field.value;
    // The PIN lives only in the field: gone from it before the call leaves.
    field.value = "";
    if (!value.trim()) return;
    setSent(false);
    const ok = await submit.run(SUBMIT_AUTH_MS, () => connection.submitAuth(notice, value, trust).then(() => true));
    if (ok) setSent(true);
    else field.focus();
  };
  return (
    <Dialog title={t("auth.pinTitle", { host: notice.host_name || notice.host_id })} onCancel={onCancel}>
      <form onSubmit={onSubmit}>
        <label for={pinId}>{t("auth.pinLabel")}</label>
        <input id={pinId} ref={pin} type="password" autocomplete="off" required />
        <label class="check">
          <input type="checkbox" checked={trust} onChange={(e) => setTrust((e.currentTarget as HTMLInputElement).checked)} />
          {t("auth.trustDevice")}
        </label>
        <CallStatus state={submit.state} busyText={t("auth.verifying")} />
        {sent && submit.state.status === "idle" && (
          <p class="status" role="status">
            {t("auth.accepted")}
          </p>
        )}
        <div class="actions">
          <button type="button" onClick={onCancel}>
            {t("common.cancel")}
          </button>
          <button type="submit" class="primary" disabled={submit.state.status === "running"}>
            {t("auth.submit")}
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function ApprovalWait({ notice, onCancel }: { notice: AuthPendingNotice; onCancel: () => void }) {
  const { t } = useI18n();
  const textId = useId();
  const [left, setLeft] = useState(Math.max(1, notice.timeout_secs));
  useEffect(() => {
    setLeft(Math.max(1, notice.timeout_secs));
    const timer = setInterval(() => setLeft((s) => Math.max(0, s - 1)), 1000);
    return () => clearInterval(timer);
  }, [notice.attempt_id, notice.timeout_secs]);
  return (
    <Dialog title={t("auth.approvalTitle")} onCancel={onCancel} describedBy={textId}>
      <p id={textId} role="status">
        {t("auth.approvalWait", { host: notice.host_name || notice.host_id })}
      </p>
      <p class="muted">{t("auth.approvalLeft", { seconds: left })}</p>
      <div class="actions">
        <button type="button" onClick={onCancel}>
          {t("common.cancel")}
        </button>
      </div>
    </Dialog>
  );
}
