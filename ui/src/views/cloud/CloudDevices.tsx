// The devices of the signed-in account's mesh, as the cloud lists them (in
// its order), each reached by smart connect through the main window's
// connect flow (its official relay stage steered to the preferred node), or
// through an official relay node the user picks. Signed out, the list is empty and no request leaves; it is
// asked once the account is known, again after a connect and when the
// account signs in or out; only the newest listing is shown.
import { useEffect, useRef, useState } from "preact/hooks";

import { cloud, type MeshNodeSummary } from "../../api/cloud";
import type { ConnectedHost } from "../../api/connection";
import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { CLOUD_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";
import { usePreferences } from "../../prefs/preferences";
import { RelayConnectDialog } from "./RelayConnectDialog";

type Start = (label: string, call: () => Promise<ConnectedHost>) => void;

export function CloudDevices({
  start,
  busy,
  version,
  signedIn,
}: {
  start: Start;
  busy: boolean;
  version: number;
  // Not known yet: undefined.
  signedIn: boolean | undefined;
}) {
  const { t } = useI18n();
  const load = useCall();
  const [nodes, setNodes] = useState<MeshNodeSummary[] | null>(null);
  const prefs = usePreferences();
  const [viaRelay, setViaRelay] = useState<{ deviceId: string; name: string } | null>(null);
  const latest = useRef(0);
  const refresh = async () => {
    const mine = ++latest.current;
    const listed = await load.run(CLOUD_MS, cloud.listMeshNodes);
    if (listed && mine === latest.current) setNodes(listed);
  };
  useEffect(() => {
    if (signedIn !== undefined) void refresh();
  }, [version, signedIn]);
  return (
    <section class="card" aria-labelledby="cloud-devices-title">
      <div class="card-head">
        <h2 id="cloud-devices-title">{t("cloud.devices.title")}</h2>
        <button type="button" onClick={refresh} disabled={load.state.status === "running"}>
          {t("cloud.devices.refresh")}
        </button>
      </div>
      <CallStatus state={load.state} busyText={t("cloud.devices.loading")} />
      {nodes && nodes.length === 0 && load.state.status === "idle" && <p class="muted">{t("cloud.devices.none")}</p>}
      {nodes && nodes.length > 0 && (
        <ul class="rows" aria-label={t("cloud.devices.title")}>
          {nodes.map((node, i) => {
            const name = node.display_name || node.device_id;
            return (
              // Two records may share a device id; both are shown.
              <li key={`${i}|${node.device_id}`} class="row cloud-device" data-device-id={node.device_id}>
                <div>
                  <strong>{name}</strong>
                  <span class="muted">
                    {node.online ? t("cloud.devices.online") : t("cloud.devices.offline")}
                    {node.os_platform ? ` · ${node.os_platform}` : ""}
                    {node.requires_pin ? ` · ${t("cloud.devices.pinRequired")}` : ""}
                  </span>
                </div>
                <div class="actions">
                  <button
                    type="button"
                    disabled={busy}
                    aria-label={t("cloud.devices.connectTo", { host: name })}
                    onClick={() => start(name, () => cloud.connectMeshNode(node, prefs?.preferred_official_node_id ?? null))}
                  >
                    {t("connect.submit")}
                  </button>
                  <button
                    type="button"
                    disabled={busy}
                    aria-label={t("relayConnect.open", { host: name })}
                    onClick={() => setViaRelay({ deviceId: node.device_id, name })}
                  >
                    {t("relayConnect.short")}
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
      {viaRelay && (
        <RelayConnectDialog deviceId={viaRelay.deviceId} name={viaRelay.name} start={start} onClose={() => setViaRelay(null)} />
      )}
    </section>
  );
}
