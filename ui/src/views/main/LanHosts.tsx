// Hosts that answered the LAN discovery probe. The probe is broadcast on
// every local network, so it goes out only when the user asks for it.
import { useState } from "preact/hooks";

import { connection, lanSessionAddr, type ConnectedHost, type DiscoveredPeer } from "../../api/connection";
import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { LAN_SCAN_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";
import { DeviceRows } from "./DeviceRows";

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
        <DeviceRows
          label={t("lan.title")}
          start={start}
          busy={busy}
          devices={peers.map((peer) => {
            const addr = lanSessionAddr(peer);
            return {
              key: peer.beacon.host_id,
              name: peer.beacon.host_name || peer.beacon.host_id,
              detail: `${addr} · ${peer.beacon.platform}${peer.beacon.requires_pin ? ` · ${t("lan.pinRequired")}` : ""}`,
              connect: () => connection.connectHost(addr, undefined, false),
            };
          })}
        />
      )}
    </section>
  );
}
