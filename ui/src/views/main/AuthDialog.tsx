// The host asks before it lets this controller in: for its security PIN, or
// it waits for the person at the host to approve (a PIN still works then).
import { useEffect, useId, useRef, useState } from "preact/hooks";

import { connection, type AuthPendingNotice } from "../../api/connection";
import { describeHostFailure } from "../../i18n/host_failures";
import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { SUBMIT_AUTH_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";
import { Dialog } from "../../ui/Dialog";

export function AuthDialog({ notice, onCancel }: { notice: AuthPendingNotice; onCancel: () => void }) {
  const { t } = useI18n();
  const host = notice.host_name || notice.host_id;
  if (!notice.manual_approval_active)
    return (
      <Dialog title={t("auth.pinTitle", { host })} onCancel={onCancel}>
        <PinForm key={notice.attempt_id} notice={notice} label={t("auth.pinLabel")} onCancel={onCancel} />
      </Dialog>
    );
  return (
    <Dialog title={t("auth.approvalTitle")} onCancel={onCancel}>
      <p role="status">{t("auth.approvalWait", { host })}</p>
      <Countdown notice={notice} />
      <PinForm key={notice.attempt_id} notice={notice} label={t("auth.pinInstead")} onCancel={onCancel} approvalPending />
    </Dialog>
  );
}

function Countdown({ notice }: { notice: AuthPendingNotice }) {
  const { t } = useI18n();
  const [left, setLeft] = useState(Math.max(1, notice.timeout_secs));
  useEffect(() => {
    setLeft(Math.max(1, notice.timeout_secs));
    const timer = setInterval(() => setLeft((s) => Math.max(0, s - 1)), 1000);
    return () => clearInterval(timer);
  }, [notice.attempt_id, notice.timeout_secs]);
  return <p class="muted">{t("auth.approvalLeft", { seconds: left })}</p>;
}

// The trust box starts as the connect asked, and a PIN sends what it says. While the host's
// person may approve instead, a note says so: an approval applies the connect's own choice.
function PinForm({
  notice,
  label,
  onCancel,
  approvalPending = false,
}: {
  notice: AuthPendingNotice;
  label: string;
  onCancel: () => void;
  approvalPending?: boolean;
}) {
  const { t } = useI18n();
  const pinId = useId();
  const trustNoteId = useId();
  const pin = useRef<HTMLInputElement>(null);
  const [trust, setTrust] = useState(notice.trust_this_device ?? false);
  const [sent, setSent] = useState(false);
  const submit = useCall(describeHostFailure);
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
    <form onSubmit={onSubmit}>
      <label for={pinId}>{label}</label>
      <input id={pinId} ref={pin} type="password" autocomplete="off" />
      <label class="check">
        <input
          type="checkbox"
          checked={trust}
          aria-describedby={approvalPending ? trustNoteId : undefined}
          onChange={(e) => setTrust((e.currentTarget as HTMLInputElement).checked)}
        />
        {t("auth.trustDevice")}
      </label>
      {approvalPending && (
        <p id={trustNoteId} class="muted">
          {t("auth.trustChosen")}
        </p>
      )}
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
  );
}
