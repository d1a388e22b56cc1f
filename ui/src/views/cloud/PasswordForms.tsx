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

// The new password typed twice, its check (the core's count: as given, or
// trimmed), the fields and the problem shown under them.
function useNewPassword(trimmed: boolean) {
  const { t } = useI18n();
  const ids = { next: useId(), repeat: useId() };
  const next = useRef<HTMLInputElement>(null);
  const repeat = useRef<HTMLInputElement>(null);
  const [problem, setProblem] = useState<ProblemKey>(null);
  // True when the entries may be sent.
  const check = () => {
    const value = next.current?.value ?? "";
    const found: ProblemKey =
      passwordChars(trimmed ? value.trim() : value) < MIN_PASSWORD_CHARS
        ? "password.tooShort"
        : value !== repeat.current?.value
          ? "password.mismatch"
          : null;
    setProblem(found);
    return found === null;
  };
  const fields = (
    <>
      <label for={ids.next}>{t("password.new")}</label>
      <input id={ids.next} ref={next} type="password" autocomplete="new-password" />
      <label for={ids.repeat}>{t("password.repeat")}</label>
      <input id={ids.repeat} ref={repeat} type="password" autocomplete="new-password" />
      <ProblemText problem={problem} />
    </>
  );
  return { next, repeat, check, fields };
}

// A local account has no cloud password.
export function ChangePasswordForm({ session }: AccountSectionProps) {
  const { t } = useI18n();
  const currentId = useId();
  const current = useRef<HTMLInputElement>(null);
  // The core counts the new password as given, blanks included.
  const fresh = useNewPassword(false);
  const [done, setDone] = useState(false);
  const change = useCall();
  if (!session.cloud_url) return null;
  const onSubmit = async (e: Event) => {
    e.preventDefault();
    setDone(false);
    if (!fresh.check()) return;
    const [currentPassword, newPassword] = take(current.current, fresh.next.current, fresh.repeat.current);
    const ok = await change.run(CLOUD_MS, () => cloud.changePassword(currentPassword!, newPassword!).then(() => true));
    if (ok) setDone(true);
  };
  return (
    <section class="card" aria-labelledby="password-change-title">
      <h3 id="password-change-title">{t("password.changeTitle")}</h3>
      <form onSubmit={onSubmit}>
        <label for={currentId}>{t("password.current")}</label>
        <input id={currentId} ref={current} type="password" autocomplete="current-password" />
        {fresh.fields}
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
  const ids = { email: useId(), code: useId() };
  const [email, setEmail] = useState("");
  const [sent, setSent] = useState<{ email: string; cooldown: number } | null>(null);
  const [done, setDone] = useState(false);
  const code = useRef<HTMLInputElement>(null);
  // The core counts the new password trimmed here.
  const fresh = useNewPassword(true);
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
    if (!sent || !fresh.check()) return;
    const [theCode, newPassword] = take(code.current, fresh.next.current, fresh.repeat.current);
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
          {fresh.fields}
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
