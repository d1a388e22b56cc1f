// The crash dialog: what happened, which optional parts may be sent, a note,
// then send or discard (either may start the program again).
import { useId, useState } from "preact/hooks";

import { crash, CONSENT_FIELDS, type ConsentField } from "../../api/crash";
import { useI18n, type TextKey } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { useLoad } from "../../ipc/useLoad";
import { QUICK_MS, UPLOAD_MS } from "../../ipc/timeouts";
import type { ViewProps } from "../../router";
import { CallStatus } from "../../ui/CallStatus";

const consentLabels: Record<ConsentField, TextKey> = {
  environment: "crash.consentEnvironment",
  breadcrumbs: "crash.consentBreadcrumbs",
  user_note: "crash.consentNote",
};

export function CrashView(_props: ViewProps) {
  const { t } = useI18n();
  const report = useLoad(QUICK_MS, crash.pending);
  const action = useCall();
  const noteId = useId();
  const [consents, setConsents] = useState<Set<ConsentField>>(new Set(["environment"]));
  const [note, setNote] = useState("");
  const [relaunch, setRelaunch] = useState(true);
  const [done, setDone] = useState(false);
  const r = report.value;
  const toggle = (f: ConsentField, on: boolean) =>
    setConsents((old) => {
      const next = new Set(old);
      if (on) next.add(f);
      else next.delete(f);
      return next;
    });
  const send = async () => {
    if (!r) return;
    const fields = CONSENT_FIELDS.filter((f) => consents.has(f) && (f !== "user_note" || note.trim()));
    const userNote = fields.includes("user_note") ? note : null;
    if ((await action.run(UPLOAD_MS, () => crash.submit(r.report_id, fields, userNote, relaunch))) !== undefined)
      setDone(true);
  };
  const discard = async () => {
    if (!r) return;
    if ((await action.run(QUICK_MS, () => crash.dismiss(r.report_id, relaunch))) !== undefined) setDone(true);
  };
  return (
    <main class="crash-view">
      <h1>{t("crash.title")}</h1>
      <CallStatus state={report.state} />
      {report.value === null && <p>{t("crash.none")}</p>}
      {r && (
        <>
          <p>{t("crash.intro")}</p>
          <dl class="facts">
            <dt>{t("crash.summary")}</dt>
            <dd>{r.error_summary}</dd>
            <dt>{t("crash.kind")}</dt>
            <dd>
              {r.crash_kind} · {r.signal_or_code}
            </dd>
            <dt>{t("crash.version")}</dt>
            <dd>{r.app_version}</dd>
            <dt>{t("crash.when")}</dt>
            <dd>{new Date(r.occurred_at_ms).toLocaleString()}</dd>
          </dl>
          <fieldset>
            <legend>{t("crash.consentTitle")}</legend>
            {CONSENT_FIELDS.map((f) => (
              <label class="check" key={f}>
                <input
                  type="checkbox"
                  checked={consents.has(f)}
                  onChange={(e) => toggle(f, (e.currentTarget as HTMLInputElement).checked)}
                />
                {t(consentLabels[f])}
              </label>
            ))}
          </fieldset>
          <label for={noteId}>{t("crash.note")}</label>
          <textarea id={noteId} rows={3} maxLength={2000} value={note} onInput={(e) => setNote((e.currentTarget as HTMLTextAreaElement).value)} />
          <label class="check">
            <input type="checkbox" checked={relaunch} onChange={(e) => setRelaunch((e.currentTarget as HTMLInputElement).checked)} />
            {t("crash.relaunch")}
          </label>
          <CallStatus state={action.state} busyText={t("crash.sending")} />
          {done && (
            <p class="status" role="status">
              {t("crash.done")}
            </p>
          )}
          <div class="actions">
            <button type="button" onClick={discard} disabled={action.state.status === "running" || done}>
              {t("crash.discard")}
            </button>
            <button type="button" class="primary" onClick={send} disabled={action.state.status === "running" || done}>
              {t("crash.send")}
            </button>
          </div>
        </>
      )}
    </main>
  );
}
