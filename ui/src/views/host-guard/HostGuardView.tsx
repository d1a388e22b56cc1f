// The small banner shown while somebody controls this computer or waits for
// the local user's approval: who, allow or deny (and, when the controller asks
// to be trusted from now on, that as a choice of its own with the rights it
// would get), disconnect, stop hosting, collapse; each button named for what
// it does, with a hint of its effect.
import { useEffect, useState } from "preact/hooks";

import { hosting, HOST_GUARD_UPDATED, INCOMING_APPROVAL, type HostStatus, type PendingApproval } from "../../api/settings";
import { useI18n, type Translate } from "../../i18n/i18n";
import { useEvent } from "../../ipc/events";
import { useCall } from "../../ipc/useCall";
import { useLoad } from "../../ipc/useLoad";
import { HOSTING_MS, QUICK_MS } from "../../ipc/timeouts";
import type { ViewProps } from "../../router";
import { CallStatus } from "../../ui/CallStatus";

function secondsLeft(expiresAtMs: number): number {
  return Math.max(0, Math.ceil((expiresAtMs - Date.now()) / 1000));
}

const SCOPE_TEXTS = {
  desktop_view: "guard.scope.desktop_view",
  desktop_control: "guard.scope.desktop_control",
  terminal_exec: "guard.scope.terminal_exec",
  file_transfer: "guard.scope.file_transfer",
  "*": "guard.scope.all",
} as const;

// The rights a trusted controller would get, in words; a scope without words by its name.
function scopeList(scopes: string[], t: Translate): string {
  return scopes
    .map((s) => (s in SCOPE_TEXTS ? t(SCOPE_TEXTS[s as keyof typeof SCOPE_TEXTS]) : s))
    .join(t("guard.scopeJoin"));
}

export function HostGuardView(_props: ViewProps) {
  const { t } = useI18n();
  const status = useLoad(HOSTING_MS, hosting.status);
  const action = useCall();
  // An approval announced by its event, until the status (read again after
  // the core says hosting changed) or an answer takes over.
  const [announced, setAnnounced] = useState<PendingApproval | null>(null);
  const [collapsed, setCollapsed] = useState(false);
  const [, tick] = useState(0);
  useEvent(HOST_GUARD_UPDATED, () => {
    setAnnounced(null);
    void status.reload();
  });
  useEvent<PendingApproval>(INCOMING_APPROVAL, (a) => {
    if (a && typeof a.request_id === "string") {
      setAnnounced(a);
      setCollapsed(false);
    }
  });
  const s = status.value;
  const approval = announced ?? s?.pending_approval ?? null;
  useEffect(() => {
    if (!approval) return;
    const timer = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [approval?.request_id]);

  const apply = async (call: () => Promise<HostStatus>) => {
    const next = await action.run(HOSTING_MS, call);
    if (next) status.setValue(next);
  };
  const answer = async (approved: boolean, trust = false) => {
    if (!approval) return;
    const id = approval.request_id;
    const next = await action.run(HOSTING_MS, () => hosting.resolveApproval(id, approved, trust));
    if (next) {
      setAnnounced(null);
      status.setValue(next);
    }
  };
  const collapse = async (on: boolean) => {
    if ((await action.run(QUICK_MS, () => hosting.setGuardCollapsed(on))) !== undefined) setCollapsed(on);
  };

  if (approval && secondsLeft(approval.expires_at_ms) > 0) {
    const trustAsked = approval.trust_asked === true;
    return (
      <main class="guard approval" aria-labelledby="guard-title" aria-describedby={trustAsked ? "guard-trust" : undefined}>
        <p id="guard-title" class="guard-text" role="alert">
          {t("guard.approvalAsk", { client: approval.client_name || approval.peer_addr, addr: approval.peer_addr })}{" "}
          <span class="muted">{t("guard.secondsLeft", { seconds: secondsLeft(approval.expires_at_ms) })}</span>
        </p>
        {trustAsked && (
          <p id="guard-trust" class="guard-text">
            {t("guard.trustAsk", { scopes: scopeList(approval.trust_scopes ?? [], t) })}
          </p>
        )}
        <div class="actions">
          <button type="button" class="danger" onClick={() => answer(false)}>
            {t("guard.deny")}
          </button>
          <button type="button" class="primary" onClick={() => answer(true)}>
            {t(trustAsked ? "guard.allowOnce" : "guard.allow")}
          </button>
          {trustAsked && (
            <button type="button" onClick={() => answer(true, true)}>
              {t("guard.allowTrust")}
            </button>
          )}
        </div>
        <CallStatus state={action.state} />
      </main>
    );
  }

  const controllers = s?.active_controllers ?? [];
  if (collapsed)
    return (
      <main class="guard collapsed">
        <button type="button" onClick={() => collapse(false)} title={t("guard.expandHint")}>
          {t("guard.controlledShort", { count: controllers.length })} {t("guard.expand")}
        </button>
      </main>
    );
  return (
    <main class="guard">
      <p class="guard-text">
        {s
          ? t("guard.controlled", {
              count: controllers.length,
              names: controllers.map((c) => c.client_name || c.peer_addr).join(", "),
            })
          : t("guard.title")}
      </p>
      <CallStatus state={status.state.status === "failed" ? status.state : action.state} />
      <div class="actions">
        <button type="button" onClick={() => apply(hosting.disconnectActive)} title={t("guard.disconnectHint")}>
          {t("guard.disconnect")}
        </button>
        <button type="button" class="danger" onClick={() => apply(hosting.stopAll)} title={t("guard.stopHint")}>
          {t("guard.stop")}
        </button>
        <button type="button" onClick={() => collapse(true)} title={t("guard.collapseHint")}>
          {t("guard.collapse")}
        </button>
      </div>
    </main>
  );
}
