// Sign in with e-mail and password, create an account, or set up a local
// account that never contacts a cloud. The password is read from its field
// when sent (as typed, blanks included) and kept nowhere else; a refused
// sign-in leaves every field as it was, so that only the mistake needs fixing.
import { useId, useRef, useState } from "preact/hooks";

import { account, SIGN_IN_MS, type SignInMode } from "../../api/account";
import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { CallStatus } from "../../ui/CallStatus";
import type { SignInMethodProps } from "./sections";

const MODES: SignInMode[] = ["login", "register", "lan"];

export function PasswordSignIn({ cloudUrl, onSignedIn }: SignInMethodProps) {
  const { t } = useI18n();
  const emailId = useId();
  const nameId = useId();
  const passwordId = useId();
  const lanNoteId = useId();
  const [mode, setMode] = useState<SignInMode>("login");
  const [email, setEmail] = useState("");
  const [displayName, setDisplayName] = useState("");
  const password = useRef<HTMLInputElement>(null);
  const call = useCall();
  const busy = call.state.status === "running";
  const onSubmit = async (e: Event) => {
    e.preventDefault();
    if (!email.trim() || busy) return;
    const typed = mode === "lan" ? "" : (password.current?.value ?? "");
    const view = await call.run(SIGN_IN_MS, () =>
      account.signIn({ email, password: typed, mode, displayName, cloudUrl: mode === "lan" ? "" : cloudUrl }),
    );
    if (!view) return;
    if (password.current) password.current.value = "";
    onSignedIn(view);
  };
  return (
    <form onSubmit={onSubmit} aria-busy={busy}>
      <fieldset>
        <legend>{t("signIn.mode")}</legend>
        {MODES.map((m) => (
          <label key={m} class="check">
            <input
              type="radio"
              name="sign-in-mode"
              checked={mode === m}
              onChange={() => {
                setMode(m);
                call.reset();
              }}
            />
            {t(`signIn.mode.${m}`)}
          </label>
        ))}
      </fieldset>
      <label for={emailId}>{t("signIn.email")}</label>
      <input
        id={emailId}
        name="email"
        value={email}
        inputMode="email"
        autocomplete="username"
        spellcheck={false}
        aria-describedby={mode === "lan" ? lanNoteId : undefined}
        onInput={(e) => setEmail((e.currentTarget as HTMLInputElement).value)}
      />
      {mode === "register" && (
        <>
          <label for={nameId}>{t("signIn.displayName")}</label>
          <input
            id={nameId}
            name="display-name"
            value={displayName}
            autocomplete="nickname"
            onInput={(e) => setDisplayName((e.currentTarget as HTMLInputElement).value)}
          />
        </>
      )}
      {/* Hidden, not removed, in the local mode: a password typed before stays. */}
      <div hidden={mode === "lan"}>
        <label for={passwordId}>{t(mode === "register" ? "signIn.newPassword" : "signIn.password")}</label>
        <input
          id={passwordId}
          ref={password}
          name="password"
          type="password"
          autocomplete={mode === "register" ? "new-password" : "current-password"}
        />
      </div>
      {mode === "lan" && (
        <p id={lanNoteId} class="muted">
          {t("signIn.lanNote")}
        </p>
      )}
      <button type="submit" class="primary" disabled={busy || !email.trim()}>
        {t(`signIn.submit.${mode}`)}
      </button>
      <CallStatus state={call.state} busyText={t("signIn.running")} />
    </form>
  );
}
