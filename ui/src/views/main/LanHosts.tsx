// Hosts that answered the LAN discovery probe. The probe is broadcast on
// every local network, so it goes out only when the user asks for it.
import { useState } from "preact/hooks";

import { connection, lanSessionAddr, type ConnectedHost, type DiscoveredPeer } from "../../api/connection";
import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { LAN_SCAN_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";

type Start = (label: string, call: () => Promise<ConnectedHost>) => void;

export function LanHosts({ start, busy }: { start: Start; busy: boolean }) {
  const { t } = useI18n();
  const scan = useCall();
  const [peers, setPeers] = useState<DiscoveredPeer[] | null>(null);
  const run = async () => {
    const found = await scan.run(LAN_SCAN_MS, connection.scanLan);
    if (found) setPeers(found);
  };
  return (
    <section class="card" aria-labelledby="lan-title">
      <div class="card-head">
        <h2 id="lan-title">{t("lan.title")}</h2>
        <button type="button" onClick={run} disabled={scan.state.status === "running"}>
          {t("lan.scan")}
        </button>
      </div>
      <CallStatus state={scan.state} busyText={t("lan.scanning")} />
      {peers && peers.length === 0 && scan.state.status === "idle" && <p class="muted">{t("lan.none")}</p>}
      {peers && peers.length > 0 && (
        <ul class="rows" aria-label={t("lan.title")}>
          {peers.map((peer) => {
            const addr = lanSessionAddr(peer);
            const name = peer.beacon.host_name || peer.beacon.host_id;
            return (
              <li key={peer.beacon.host_id} class="row">
                <div>
                  <strong>{name}</strong>
                  <span class="muted">
                    {addr} · {peer.beacon.platform}
                    {peer.beacon.requires_pin ? ` · ${t("lan.pinRequired")}` : ""}
                  </span>
                </div>
                <button
                  type="button"
                  disabled={busy}
                  aria-label={t("lan.connectTo", { host: name })}
                  onClick={() => start(name, () => connection.connectHost(addr, undefined, false))}
                >
                  {t("connect.submit")}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
