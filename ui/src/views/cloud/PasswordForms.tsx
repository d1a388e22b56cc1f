// The account's password: changed while signed in (an account section), or
// reset with a code the cloud mails (a choice of the sign-in screen, on the
// server named there). The password fields are read and emptied
// as a call leaves; nothing keeps a password after it.
import { useId, useRef, useState } from "preact/hooks";

import { cloud } from "../../api/cloud";
import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { CLOUD_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";
import type { AccountSectionProps, SignInMethodProps } from "../account/sections";

// The fewest characters (Unicode scalar values) of a new password.
export const MIN_PASSWORD_CHARS = 6;

export function passwordChars(value: string): number {
  return [...value].length;
}

// Reads the fields and empties them.
function take(...fields: (HTMLInputElement | null)[]): string[] {
  return fields.map((f) => {
    const v = f?.value ?? "";
    if (f) f.value = "";
    return v;
  });
}

type ProblemKey = "password.tooShort" | "password.mismatch" | null;

function ProblemText({ problem }: { problem: ProblemKey }) {
  const { t } = useI18n();
  if (!problem) return null;
  return (
    <p class="error" role="alert">
      {t(problem)}
    </p>
  );
}

// A local account has no cloud password.
export function ChangePasswordForm({ session }: AccountSectionProps) {
  const { t } = useI18n();
  const ids = { current: useId(), next: useId(), repeat: useId() };
  const current = useRef<HTMLInputElement>(null);
  const next = useRef<HTMLInputElement>(null);
  const repeat = useRef<HTMLInputElement>(null);
  const [problem, setProblem] = useState<ProblemKey>(null);
  const [done, setDone] = useState(false);
  const change = useCall();
  if (!session.cloud_url) return null;
  const onSubmit = async (e: Event) => {
    e.preventDefault();
    setDone(false);
    // The core counts the new password as given, blanks included.
    if (passwordChars(next.current?.value ?? "") < MIN_PASSWORD_CHARS) return setProblem("password.tooShort");
    if (next.current?.value !== repeat.current?.value) return setProblem("password.mismatch");
    setProblem(null);
    const [currentPassword, newPassword] = take(current.current, next.current, repeat.current);
    const ok = await change.run(CLOUD_MS, () => cloud.changePassword(currentPassword!, newPassword!).then(() => true));
    if (ok) setDone(true);
  };
  return (
    <section class="card" aria-labelledby="password-change-title">
      <h3 id="password-change-title">{t("password.changeTitle")}</h3>
      <form onSubmit={onSubmit}>
        <label for={ids.current}>{t("password.current")}</label>
        <input id={ids.current} ref={current} type="password" autocomplete="current-password" />
        <label for={ids.next}>{t("password.new")}</label>
        <input id={ids.next} ref={next} type="password" autocomplete="new-password" />
        <label for={ids.repeat}>{t("password.repeat")}</label>
        <input id={ids.repeat} ref={repeat} type="password" autocomplete="new-password" />
        <ProblemText problem={problem} />
        <CallStatus state={change.state} busyText={t("password.changing")} />
        {done && change.state.status === "idle" && (
          <p class="status" role="status">
            {t("password.changed")}
          </p>
        )}
        <button type="submit" class="primary" disabled={change.state.status === "running"}>
          {t("password.change")}
        </button>
      </form>
    </section>
  );
}

export function PasswordResetForm({ cloudUrl }: SignInMethodProps) {
  const { t, language } = useI18n();
  const ids = { email: useId(), code: useId(), next: useId(), repeat: useId() };
  const [email, setEmail] = useState("");
  const [sent, setSent] = useState<{ email: string; cooldown: number } | null>(null);
  const [problem, setProblem] = useState<ProblemKey>(null);
  const [done, setDone] = useState(false);
  const code = useRef<HTMLInputElement>(null);
  const next = useRef<HTMLInputElement>(null);
  const repeat = useRef<HTMLInputElement>(null);
  const request = useCall();
  const confirm = useCall();
  const onRequest = async (e: Event) => {
    e.preventDefault();
    const address = email.trim();
    if (!address) return;
    setDone(false);
    const cooldown = await request.run(CLOUD_MS, () => cloud.requestPasswordReset(address, language, cloudUrl));
    if (cooldown !== undefined) setSent({ email: address, cooldown });
  };
  const onConfirm = async (e: Event) => {
    e.preventDefault();
    if (!sent) return;
    // The core counts the new password trimmed here.
    if (passwordChars((next.current?.value ?? "").trim()) < MIN_PASSWORD_CHARS) return setProblem("password.tooShort");
    if (next.current?.value !== repeat.current?.value) return setProblem("password.mismatch");
    setProblem(null);
    const [theCode, newPassword] = take(code.current, next.current, repeat.current);
    const ok = await confirm.run(CLOUD_MS, () =>
      cloud.confirmPasswordReset(sent.email, theCode!, newPassword!, cloudUrl).then(() => true),
    );
    if (ok) {
      setDone(true);
      setSent(null);
    }
  };
  return (
    <div class="password-reset">
      <form onSubmit={onRequest}>
        <label for={ids.email}>{t("password.email")}</label>
        <input
          id={ids.email}
          type="email"
          autocomplete="email"
          value={email}
          onInput={(e) => setEmail((e.currentTarget as HTMLInputElement).value)}
        />
        <CallStatus state={request.state} busyText={t("password.sendingCode")} />
        {sent && request.state.status === "idle" && (
          <p class="status" role="status">
            {t("password.codeSent", { email: sent.email, seconds: sent.cooldown })}
          </p>
        )}
        <button type="submit" disabled={request.state.status === "running" || !email.trim()}>
          {t("password.sendCode")}
        </button>
      </form>
      {sent && (
        <form onSubmit={onConfirm}>
          <label for={ids.code}>{t("password.code")}</label>
          <input id={ids.code} ref={code} autocomplete="one-time-code" inputMode="numeric" />
          <label for={ids.next}>{t("password.new")}</label>
          <input id={ids.next} ref={next} type="password" autocomplete="new-password" />
          <label for={ids.repeat}>{t("password.repeat")}</label>
          <input id={ids.repeat} ref={repeat} type="password" autocomplete="new-password" />
          <ProblemText problem={problem} />
          <CallStatus state={confirm.state} busyText={t("password.resetting")} />
          <button type="submit" class="primary" disabled={confirm.state.status === "running"}>
            {t("password.reset")}
          </button>
        </form>
      )}
      {done && (
        <p class="status" role="status">
          {t("password.resetDone")}
        </p>
      )}
    </div>
  );
}
