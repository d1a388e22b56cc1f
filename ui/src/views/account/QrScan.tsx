// On a signed-in computer: another computer's sign-in code read from its
// pairing link (the core tells that computer it was scanned, and by whom),
// then the prompt to let it sign in. Allowing is the phone app's work: the
// core answers the prompt with its refusal, which is shown as it stands.
import { useId, useState } from "preact/hooks";

import { QR_POLL_MS, QR_SCAN_MS, qrLogin, type ScannedQrLogin } from "../../api/qr";
import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { CallStatus } from "../../ui/CallStatus";
import type { AccountSectionProps } from "./sections";

export function QrScan(_: AccountSectionProps) {
  const { t } = useI18n();
  const linkId = useId();
  const [link, setLink] = useState("");
  const [scanned, setScanned] = useState<ScannedQrLogin | null>(null);
  const read = useCall();
  const onRead = async (e: Event) => {
    e.preventDefault();
    if (!link.trim() || read.state.status === "running") return;
    const got = await read.run(QR_SCAN_MS, () => qrLogin.scan(link));
    if (got) setScanned(got);
  };
  return (
    <section class="card qr-scan" aria-labelledby={`${linkId}-title`}>
      <h3 id={`${linkId}-title`}>{t("qrScan.title")}</h3>
      <p class="muted">{t("qrScan.intro")}</p>
      {scanned ? (
        <Prompt scanned={scanned} onDone={() => setScanned(null)} />
      ) : (
        <form onSubmit={onRead}>
          <label for={linkId}>{t("qrScan.link")}</label>
          <input
            id={linkId}
            name="qr-link"
            value={link}
            spellcheck={false}
            autocomplete="off"
            onInput={(e) => setLink((e.currentTarget as HTMLInputElement).value)}
          />
          <button type="submit" disabled={read.state.status === "running"}>
            {t("qrScan.read")}
          </button>
          <CallStatus state={read.state} busyText={t("qrScan.reading")} />
        </form>
      )}
    </section>
  );
}

function Prompt({ scanned, onDone }: { scanned: ScannedQrLogin; onDone: () => void }) {
  const { t } = useI18n();
  const idleId = useId();
  const [temporary, setTemporary] = useState(false);
  const [idle, setIdle] = useState(30);
  const confirm = useCall();
  const onConfirm = async (e: Event) => {
    e.preventDefault();
    const minutes = Math.min(720, Math.max(5, Math.round(idle) || 30));
    await confirm.run(QR_POLL_MS, () => qrLogin.confirm(scanned.qr_uri, temporary ? "temporary" : "trusted", minutes));
  };
  return (
    <form class="qr-prompt" onSubmit={onConfirm} aria-busy={confirm.state.status === "running"}>
      <p class="status" role="status">
        {t("qrScan.prompt", { desktop: scanned.desktop_name, os: scanned.os_platform })}
      </p>
      <fieldset>
        <legend>{t("qrScan.how")}</legend>
        <label class="check">
          <input type="radio" name="qr-trust" checked={!temporary} onChange={() => setTemporary(false)} />
          {t("qrScan.keep")}
        </label>
        <label class="check">
          <input type="radio" name="qr-trust" checked={temporary} onChange={() => setTemporary(true)} />
          {t("qrScan.temporary")}
        </label>
        {temporary && (
          <>
            <label for={idleId}>{t("qrScan.idle")}</label>
            <input
              id={idleId}
              type="number"
              min={5}
              max={720}
              value={idle}
              onInput={(e) => setIdle(Number((e.currentTarget as HTMLInputElement).value))}
            />
          </>
        )}
      </fieldset>
      <button type="submit" class="primary" disabled={confirm.state.status === "running"}>
        {t("qrScan.confirm")}
      </button>
      <button type="button" onClick={onDone}>
        {t("qrScan.cancel")}
      </button>
      <CallStatus state={confirm.state} busyText={t("qrScan.confirming")} />
    </form>
  );
}
