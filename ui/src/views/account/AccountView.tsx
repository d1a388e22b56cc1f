// The signed-in account: who, on which server, whether the cloud link is up
// (and its last error), how the session is kept, its renewal (a session kept
// on this computer holds a refresh token for it), and the sign-out, which
// asks first because it stops hosting and disconnects every device. The
// account's further sections (sections.ts) follow below. While shown, the
// view is read again every few seconds: the cloud link comes and goes.
import { useEffect, useState } from "preact/hooks";

import { account, accountName, RENEW_MS, type AccountSession } from "../../api/account";
import { useI18n } from "../../i18n/i18n";
import { HOSTING_MS } from "../../ipc/timeouts";
import { useCall } from "../../ipc/useCall";
import { CallStatus } from "../../ui/CallStatus";
import { Dialog } from "../../ui/Dialog";
import { accountSections } from "./sections";

// How often the shown account is read again for its cloud link.
export const LINK_CHECK_MS = 5_000;

export function AccountView({
  session,
  onSession,
  refresh,
}: {
  session: AccountSession;
  onSession: (s: AccountSession) => void;
  refresh: () => Promise<void>;
}) {
  useEffect(() => {
    const timer = setInterval(() => void refresh(), LINK_CHECK_MS);
    return () => clearInterval(timer);
  }, [refresh]);
  return (
    <>
      <AccountDetails session={session} onSession={onSession} />
      {accountSections.map(({ id, Component }) => (
        <Component key={id} session={session} onSession={onSession} />
      ))}
    </>
  );
}

function AccountDetails({ session, onSession }: { session: AccountSession; onSession: (s: AccountSession) => void }) {
  const { t, language } = useI18n();
  const name = accountName(session);
  const local = !session.cloud_url;
  const when = (ms: number) => new Date(ms).toLocaleString(language);
  return (
    <section class="card account-details" aria-labelledby="account-details-title">
      <h3 id="account-details-title">{t("account.details")}</h3>
      <dl class="facts">
        <dt>{t("account.name")}</dt>
        <dd>{name}</dd>
        {session.email && (
          <>
            <dt>{t("account.email")}</dt>
            <dd>{session.email}</dd>
          </>
        )}
        <dt>{t("account.server")}</dt>
        <dd>{session.cloud_url || t("account.serverLocal")}</dd>
        {!local && (
          <>
            <dt>{t("account.link")}</dt>
            <dd>
              <span class={session.cloud_online ? "ok" : "muted"}>
                {t(session.cloud_online ? "account.online" : "account.offline")}
              </span>
              {session.cloud_error && <span class="error"> · {session.cloud_error}</span>}
            </dd>
          </>
        )}
        <dt>{t("account.session")}</dt>
        <dd>
          {session.trust_mode === "temporary"
            ? t("account.temporary", { minutes: session.temp_idle_timeout_mins })
            : t("account.trusted")}
        </dd>
        {session.device_id && (
          <>
            <dt>{t("account.device")}</dt>
            <dd>
              <code>{session.device_id}</code>
              {session.lease && (
                <>
                  <br />
                  <span class="muted">{t("account.leaseUntil", { time: when(session.lease.expires_at_ms) })}</span>
                </>
              )}
            </dd>
          </>
        )}
      </dl>
      {!local && session.trust_mode !== "temporary" && <RenewSession onSession={onSession} />}
      <SignOut name={name} onSession={onSession} />
    </section>
  );
}

function RenewSession({ onSession }: { onSession: (s: AccountSession) => void }) {
  const { t } = useI18n();
  const call = useCall();
  const [renewed, setRenewed] = useState(false);
  const renew = async () => {
    setRenewed(false);
    const view = await call.run(RENEW_MS, account.renew);
    if (!view) return;
    setRenewed(true);
    onSession(view);
  };
  return (
    <>
      <div class="actions">
        <button type="button" disabled={call.state.status === "running"} onClick={renew}>
          {t("account.renew")}
        </button>
      </div>
      <CallStatus state={call.state} busyText={t("account.renewing")} />
      {renewed && call.state.status === "idle" && (
        <p class="status" role="status">
          {t("account.renewed")}
        </p>
      )}
    </>
  );
}

function SignOut({ name, onSession }: { name: string; onSession: (s: AccountSession) => void }) {
  const { t } = useI18n();
  const call = useCall();
  const [asking, setAsking] = useState(false);
  const signOut = async () => {
    setAsking(false);
    const view = await call.run(HOSTING_MS, account.signOut);
    if (view) onSession(view);
  };
  return (
    <>
      <div class="actions">
        <button type="button" class="danger" disabled={call.state.status === "running"} onClick={() => setAsking(true)}>
          {t("account.signOut")}
        </button>
      </div>
      <CallStatus state={call.state} busyText={t("account.signingOut")} />
      {asking && (
        <Dialog title={t("account.signOutTitle", { name })} onCancel={() => setAsking(false)}>
          <p>{t("account.signOutText")}</p>
          <div class="actions">
            <button type="button" onClick={() => setAsking(false)}>
              {t("common.cancel")}
            </button>
            <button type="button" class="danger" onClick={signOut}>
              {t("account.signOut")}
            </button>
          </div>
        </Dialog>
      )}
    </>
  );
}
