// The account screen of the main window: the sign-in while signed out, the
// account and its sections while signed in, and why a sign-out happened
// when it was not the user here.
import { useEffect, useRef } from "preact/hooks";

import { useI18n } from "../../i18n/i18n";
import { CallStatus } from "../../ui/CallStatus";
import { AccountView } from "./AccountView";
import { SignIn } from "./SignIn";
import type { AccountState, SignedOutNotice } from "./useAccountSession";

export function AccountScreen({ account, onBack }: { account: AccountState; onBack: () => void }) {
  const { t } = useI18n();
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), []);
  const session = account.session;
  return (
    <section class="account-screen" aria-labelledby="account-title">
      <div class="card-head">
        <h2 id="account-title" ref={heading} tabIndex={-1}>
          {t("account.title")}
        </h2>
        <button type="button" onClick={onBack}>
          {t("account.back")}
        </button>
      </div>
      {account.notice && !session?.signed_in && <Notice notice={account.notice} />}
      <CallStatus state={account.state} busyText={t("account.loading")} />
      {session &&
        (session.signed_in ? (
          <AccountView session={session} onSession={account.set} refresh={account.refresh} />
        ) : (
          <SignIn onSignedIn={account.signedIn} />
        ))}
    </section>
  );
}

function Notice({ notice }: { notice: SignedOutNotice }) {
  const { t } = useI18n();
  const text =
    notice.kind === "cloud"
      ? t("account.signedOutBy.cloud")
      : notice.kind === "device"
        ? t("account.signedOutBy.device", { by: notice.by })
        : t("account.signedOutIdle", { minutes: notice.minutes });
  return (
    <p class="status" role="status">
      {text}
    </p>
  );
}
