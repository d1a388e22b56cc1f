// The hosts this controller holds a session with: transport, round-trip
// time, their targets (each opens a remote window), a relayed one moved onto
// a direct path when one can be made now, and disconnect; and the reset of
// what the program knows of the local network, for after a network change.
import { useEffect, useState } from "preact/hooks";

import {
  connection,
  HOST_DISCONNECTED,
  HOST_DROPPED,
  HOST_KICKED,
  shownAddr,
  type ConnectedHost,
  type TargetSummary,
} from "../../api/connection";
import { describeHostFailure } from "../../i18n/host_failures";
import { useI18n, type TextKey } from "../../i18n/i18n";
import { useEvent } from "../../ipc/events";
import { useCall } from "../../ipc/useCall";
import { QUICK_MS, UPGRADE_MS, WINDOW_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";

export const REFRESH_MS = 3_000;

const transportKeys: Record<string, TextKey> = {
  direct_p2p: "hosts.transport.direct_p2p",
  official_relay: "hosts.transport.official_relay",
  self_hosted_relay: "hosts.transport.self_hosted_relay",
};

// `kicked`: why a host last ended this controller's session, kept by the main
// view, since the kick may come while this list is not on the screen.
export function ConnectedHosts({
  version,
  kicked,
  headingRef,
}: {
  version: number;
  kicked: string | null;
  headingRef?: { current: HTMLHeadingElement | null };
}) {
  const { t } = useI18n();
  const load = useCall();
  const action = useCall();
  const [hosts, setHosts] = useState<ConnectedHost[]>([]);
  // What the last upgrade or network reset came to.
  const [outcome, setOutcome] = useState<string | null>(null);
  const refresh = () => load.run(QUICK_MS, connection.listConnected).then((l) => l && setHosts(l));
  useEffect(() => {
    void refresh();
    const timer = setInterval(() => void refresh(), REFRESH_MS);
    return () => clearInterval(timer);
  }, [version]);
  useEvent(HOST_DISCONNECTED, () => void refresh());
  useEvent(HOST_DROPPED, () => void refresh());
  useEvent(HOST_KICKED, () => void refresh());
  const open = (host: ConnectedHost, target: TargetSummary) =>
    action.run(WINDOW_MS, () => connection.openVmWindow(host, target));
  const upgrade = async (host: ConnectedHost) => {
    setOutcome(null);
    const name = host.host_name || host.host_id;
    const done = await action.run(UPGRADE_MS, () => connection.tryUpgrade(host.host_id, false));
    if (done === undefined) return;
    setOutcome(done ? t("hosts.upgraded", { host: name }) : t("hosts.notUpgraded", { host: name }));
    await refresh();
  };
  const resetNetwork = async () => {
    setOutcome(null);
    const done = await action.run(QUICK_MS, () => connection.resetNetwork(null, false));
    if (done === undefined) return;
    setOutcome(t("hosts.networkReset"));
    await refresh();
  };
  const disconnect = async (host: ConnectedHost) => {
    await action.run(QUICK_MS, () => connection.disconnect(host.host_id));
    await refresh();
  };
  return (
    <section class="card" aria-labelledby="hosts-title">
      <div class="card-head">
        <h2 id="hosts-title" ref={headingRef} tabIndex={-1}>
          {t("hosts.title")}
        </h2>
        <button type="button" disabled={action.state.status === "running"} onClick={resetNetwork}>
          {t("hosts.resetNetwork")}
        </button>
      </div>
      {kicked && (
        <p class="error" role="alert">
          {describeHostFailure(kicked, t)}
        </p>
      )}
      <CallStatus state={load.state.status === "failed" ? load.state : action.state} />
      {outcome && action.state.status === "idle" && (
        <p class="status" role="status">
          {outcome}
        </p>
      )}
      {hosts.length === 0 && <p class="muted">{t("hosts.none")}</p>}
      {hosts.length > 0 && (
        <ul class="rows" aria-label={t("hosts.title")}>
          {hosts.map((host) => (
            <li key={host.host_id} class="row host" data-host-id={host.host_id}>
              <div>
                <strong>{host.host_name || host.host_id}</strong>
                <span class="muted">
                  {shownAddr(host.addr)} · {t(transportKeys[host.transport_kind] ?? "hosts.transport.other")} ·{" "}
                  {t("hosts.rtt", { ms: host.rtt_ms })}
                </span>
                <div class="targets">
                  {host.targets.map((target) => (
                    <button
                      type="button"
                      key={target.id}
                      aria-label={t("hosts.openTarget", { target: target.name, host: host.host_name })}
                      onClick={() => open(host, target)}
                    >
                      {target.name}
                    </button>
                  ))}
                </div>
              </div>
              <div class="actions">
                {host.transport_kind !== "direct_p2p" && (
                  <button
                    type="button"
                    disabled={action.state.status === "running"}
                    aria-label={t("hosts.upgradeNamed", { host: host.host_name || host.host_id })}
                    onClick={() => upgrade(host)}
                  >
                    {t("hosts.upgrade")}
                  </button>
                )}
                <button
                  type="button"
                  aria-label={t("hosts.disconnectNamed", { host: host.host_name || host.host_id })}
                  onClick={() => disconnect(host)}
                >
                  {t("hosts.disconnect")}
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
