// Sign in by QR code: this computer's code drawn from the pairing link the
// core made, then asked about every 1.5 s until a phone's confirmation signs
// it in or the code expires (a new one is a click away). The code is drawn
// as SVG squares from the link text; nothing of it is inserted as markup.
import qrcode from "qrcode-generator";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import { QR_POLL_EVERY_MS, QR_START_MS, qrLogin, type DesktopQrChallenge } from "../../api/qr";
import { useI18n } from "../../i18n/i18n";
import { describeError } from "../../ipc/describe";
import { useCall } from "../../ipc/useCall";
import { CallStatus } from "../../ui/CallStatus";
import "./qr.css";
import type { SignInMethodProps } from "./sections";

export function QrSignIn({ cloudUrl, onSignedIn }: SignInMethodProps) {
  const { t } = useI18n();
  const start = useCall();
  const [challenge, setChallenge] = useState<DesktopQrChallenge | null>(null);
  const [round, setRound] = useState(0);
  useEffect(() => {
    setChallenge(null);
    void start.run(QR_START_MS, () => qrLogin.start(cloudUrl)).then((got) => got && setChallenge(got));
  }, [cloudUrl, round]);
  return (
    <div class="qr-sign-in">
      <p class="muted">{t("qr.intro")}</p>
      {challenge && (
        <Showing
          key={challenge.qr_id}
          first={challenge}
          onSignedIn={onSignedIn}
          onRestart={() => setRound((r) => r + 1)}
        />
      )}
      <CallStatus state={start.state} busyText={t("qr.starting")} />
    </div>
  );
}

function Showing({
  first,
  onSignedIn,
  onRestart,
}: {
  first: DesktopQrChallenge;
  onSignedIn: SignInMethodProps["onSignedIn"];
  onRestart: () => void;
}) {
  const { t, language } = useI18n();
  const [now, setNow] = useState(first);
  const [pollError, setPollError] = useState<string | null>(null);
  const latest = useRef(onSignedIn);
  latest.current = onSignedIn;
  // A layout effect: its end runs on any unmount, even one right after the first render.
  useLayoutEffect(() => {
    let done = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = async () => {
      try {
        const got = await qrLogin.poll(first.qr_id);
        if (done) return;
        setPollError(null);
        setNow(got);
        if (got.status === "confirmed" && got.session) {
          done = true;
          latest.current(got.session);
          return;
        }
        if (got.status === "expired") {
          done = true;
          return;
        }
      } catch (e) {
        if (done) return;
        setPollError(describeError(e, t));
      }
      timer = setTimeout(ask, QR_POLL_EVERY_MS);
    };
    timer = setTimeout(ask, QR_POLL_EVERY_MS);
    return () => {
      done = true;
      clearTimeout(timer);
    };
  }, [first.qr_id]);
  if (now.status === "expired")
    return (
      <div>
        <p class="error" role="alert">
          {t("qr.expired")}
        </p>
        <button type="button" class="primary" onClick={onRestart}>
          {t("qr.restart")}
        </button>
      </div>
    );
  const who = now.scanner_name || now.scanner_email;
  const status =
    now.status === "scanned"
      ? who
        ? t("qr.scanned", { who })
        : t("qr.scannedAnonymous")
      : now.status === "confirmed"
        ? t("qr.signingIn")
        : t("qr.pending");
  return (
    <div class="qr-showing">
      <QrCode text={first.qr_uri} label={t("qr.image")} />
      <p class="status" role="status">
        {status}
      </p>
      <p class="muted">{t("qr.expires", { time: new Date(first.expires_at_ms).toLocaleTimeString(language) })}</p>
      <p class="muted">{t("qr.link")}</p>
      <p class="qr-link">
        <code>{first.qr_uri}</code>
      </p>
      {pollError && (
        <p class="error" role="alert">
          {pollError}
        </p>
      )}
    </div>
  );
}

// Dark squares on white with a quiet zone of four modules, 4 px a module at
// least, so that a camera (or a screenshot reader) finds it.
export function QrCode({ text, label }: { text: string; label: string }) {
  const code = qrcode(0, "M");
  code.addData(text, "Byte");
  code.make();
  const count = code.getModuleCount();
  const quiet = 4;
  const side = count + 2 * quiet;
  let path = "";
  for (let r = 0; r < count; r++)
    for (let c = 0; c < count; c++) if (code.isDark(r, c)) path += `M${c + quiet} ${r + quiet}h1v1h-1z`;
  return (
    <svg
      class="qr-code"
      role="img"
      aria-label={label}
      viewBox={`0 0 ${side} ${side}`}
      width={side * 4}
      height={side * 4}
      shape-rendering="crispEdges"
    >
      <rect width={side} height={side} fill="#fff" />
      <path d={path} fill="#000" />
    </svg>
  );
}
