// The devices standing by on this device's private cloud, as its node lists
// them, each connected by smart connect (the node is the relay when no
// direct path answers). Shown only while a private cloud is set up.
import { useEffect, useRef, useState } from "preact/hooks";

import type { ConnectedHost } from "../../api/connection";
import { PRIVATE_NODE_MS, relays, type MeshNode } from "../../api/relay";
import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { CallStatus } from "../../ui/CallStatus";
import { REFRESH_MS } from "./ConnectedHosts";
import { DeviceRows } from "./DeviceRows";
import { useReadOnFocus } from "./useWindowFocus";

type Start = (label: string, call: () => Promise<ConnectedHost>) => void;

export function PrivateCloudDevices({ start, busy }: { start: Start; busy: boolean }) {
  const { t } = useI18n();
  const load = useCall();
  const [enabled, setEnabled] = useState(false);
  const [nodes, setNodes] = useState<MeshNode[] | null>(null);
  // The node last listed: its devices are asked for again only on a change
  // of node, a refresh or the window's return, not on every status check.
  const listedNode = useRef<string | null>(null);
  const read = async (always: boolean) => {
    const status = await relays.privateCloud().catch(() => null);
    const node = status?.enabled ? status.ws_url : null;
    setEnabled(node !== null);
    if (node === null || (!always && node === listedNode.current)) {
      listedNode.current = node;
      return;
    }
    listedNode.current = node;
    const listed = await load.run(PRIVATE_NODE_MS, relays.privatePeers);
    if (listed) setNodes(listed);
  };
  useReadOnFocus(() => void read(true));
  // The private cloud is set up in the settings window: its status (a local
  // read) is checked as often as the connected devices.
  useEffect(() => {
    const timer = setInterval(() => void read(false), REFRESH_MS);
    return () => clearInterval(timer);
  }, []);
  if (!enabled) return null;
  return (
    <section class="card" aria-labelledby="private-devices-title">
      <div class="card-head">
        <h2 id="private-devices-title">{t("privateDevices.title")}</h2>
        <button type="button" onClick={() => void read(true)} disabled={load.state.status === "running"}>
          {t("official.refresh")}
        </button>
      </div>
      <CallStatus state={load.state} busyText={t("privateDevices.loading")} />
      {nodes && nodes.length === 0 && load.state.status === "idle" && <p class="muted">{t("privateDevices.none")}</p>}
      {nodes && nodes.length > 0 && (
        <DeviceRows
          label={t("privateDevices.title")}
          start={start}
          busy={busy}
          devices={nodes.map((n) => ({
            key: n.device_id,
            name: n.display_name || n.device_id,
            detail: `${n.os_platform} · ${n.online ? t("privateDevices.online") : t("privateDevices.offline")}`,
            connect: () => relays.connectNode(n),
          }))}
        />
      )}
    </section>
  );
}
