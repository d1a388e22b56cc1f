// Sign in through the browser: the server's providers offered (or the
// server's own page), the sign-in page opened in the user's browser, then
// the ticket asked every two seconds until it is approved, cancelled or
// expired. Leaving this screen while it waits cancels the sign-in.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import { account, SSO_POLL_EVERY_MS, type OAuthProvider, type SsoChallenge } from "../../api/account";
import { useI18n } from "../../i18n/i18n";
import { describeError } from "../../ipc/describe";
import { HOSTING_MS } from "../../ipc/timeouts";
import { useCall } from "../../ipc/useCall";
import { CallStatus } from "../../ui/CallStatus";
import type { SignInMethodProps } from "./sections";

type Ended = { status: string };

export function BrowserSignIn({ cloudUrl, onSignedIn }: SignInMethodProps) {
  const { t } = useI18n();
  const start = useCall();
  const [flow, setFlow] = useState<SsoChallenge | null>(null);
  const [ended, setEnded] = useState<Ended | null>(null);
  const begin = async (provider: OAuthProvider | null) => {
    setEnded(null);
    const started = await start.run(HOSTING_MS, () => account.startSso(provider?.provider_code ?? null, cloudUrl));
    if (started) setFlow(started);
  };
  const finish = (last: SsoChallenge) => {
    setFlow(null);
    if (last.status === "approved" && last.session) onSignedIn(last.session);
    else setEnded({ status: last.status });
  };
  if (flow) return <Waiting flow={flow} onEnd={finish} onCancel={() => setFlow(null)} />;
  return (
    <div>
      <p class="muted">{t("sso.intro")}</p>
      {ended && (
        <p class="error" role="alert">
          {ended.status === "expired" || ended.status === "cancelled"
            ? t(`sso.ended.${ended.status}`)
            : t("sso.ended.other", { status: ended.status })}
        </p>
      )}
      <Providers cloudUrl={cloudUrl} busy={start.state.status === "running"} onPick={begin} />
      <CallStatus state={start.state} busyText={t("sso.starting")} />
    </div>
  );
}

function Providers({
  cloudUrl,
  busy,
  onPick,
}: {
  cloudUrl: string;
  busy: boolean;
  onPick: (provider: OAuthProvider | null) => void;
}) {
  const { t } = useI18n();
  const list = useCall();
  const [providers, setProviders] = useState<OAuthProvider[]>([]);
  useEffect(() => {
    setProviders([]);
    void list.run(HOSTING_MS, () => account.providers(cloudUrl)).then((got) => got && setProviders(got));
  }, [cloudUrl]);
  return (
    <div class="sso-providers">
      <button type="button" class="primary" disabled={busy} onClick={() => onPick(null)}>
        {t("sso.start")}
      </button>
      {providers.length > 0 && (
        <ul class="rows" aria-label={t("sso.providers")}>
          {providers.map((p) => (
            <li key={p.provider_code} class="row">
              <button type="button" disabled={busy} onClick={() => onPick(p)}>
                {t("sso.startWith", { provider: p.display_name || p.provider_code })}
              </button>
            </li>
          ))}
        </ul>
      )}
      <CallStatus state={list.state} busyText={t("sso.providersLoading")} />
    </div>
  );
}

// One running sign-in: its code and page shown, its ticket asked until it ends.
function Waiting({
  flow,
  onEnd,
  onCancel,
}: {
  flow: SsoChallenge;
  onEnd: (last: SsoChallenge) => void;
  onCancel: () => void;
}) {
  const { t, language } = useI18n();
  const [pollError, setPollError] = useState<string | null>(null);
  const done = useRef(false);
  const latest = useRef(onEnd);
  latest.current = onEnd;
  // A layout effect: its end runs on any unmount, even one right after the first render.
  useLayoutEffect(() => {
    done.current = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = async () => {
      try {
        const got = await account.pollSso(flow.ticket_id);
        if (done.current) return;
        setPollError(null);
        if (got.status !== "pending" && (got.status !== "approved" || got.session)) {
          done.current = true;
          latest.current(got);
          return;
        }
      } catch (e) {
        // The ticket stays with the core: a failed ask is shown and asked again.
        if (done.current) return;
        setPollError(describeError(e, t));
      }
      timer = setTimeout(ask, SSO_POLL_EVERY_MS);
    };
    timer = setTimeout(ask, SSO_POLL_EVERY_MS);
    return () => {
      clearTimeout(timer);
      // Leaving while it waits ends the sign-in in the core too.
      if (!done.current) void account.cancelSso().catch(() => {});
      done.current = true;
    };
  }, [flow.ticket_id]);
  const cancel = () => {
    done.current = true;
    void account.cancelSso().catch(() => {});
    onCancel();
  };
  const expires = new Date(flow.expires_at_ms).toLocaleTimeString(language);
  return (
    <div class="sso-waiting">
      <p class="status" role="status">
        {t("sso.waiting")}
      </p>
      <p class="code-line">
        {t("sso.code")} <code>{flow.verification_code}</code>
      </p>
      <p class="muted">{t("sso.url")}</p>
      <p class="sso-url">
        <code>{flow.authorize_url}</code>
      </p>
      <p class="muted">{t("sso.expires", { time: expires })}</p>
      {pollError && (
        <p class="error" role="alert">
          {pollError}
        </p>
      )}
      <button type="button" onClick={cancel}>
        {t("sso.cancel")}
      </button>
    </div>
  );
}
