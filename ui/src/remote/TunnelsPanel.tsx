// Port forwards of the session: a local loopback port whose connections
// reach an address on the host's side; listed with their counters, opened
// and closed here.
import { useEffect, useId, useState } from "preact/hooks";

import { useI18n } from "../i18n/i18n";
import { errorText } from "../ipc/invoke";
import type { PortForward, RemoteApi } from "./api";
import { formatBytes } from "./paths";

const port = (text: string, min: number) => {
  const n = Number(text);
  return Number.isInteger(n) && n >= min && n <= 65535 ? n : null;
};

export function TunnelsPanel({ api }: { api: RemoteApi }) {
  const { t } = useI18n();
  const [forwards, setForwards] = useState<PortForward[]>([]);
  const [note, setNote] = useState("");
  const [host, setHost] = useState("127.0.0.1");
  const [remotePort, setRemotePort] = useState("");
  const [localPort, setLocalPort] = useState("0");
  const [label, setLabel] = useState("");
  const ids = { host: useId(), remote: useId(), local: useId(), label: useId() };

  const refresh = () =>
    api.listForwards().then(
      (l) => setForwards(l),
      (e) => setNote(errorText(e)),
    );
  useEffect(() => void refresh(), [api]);

  const rp = port(remotePort, 1);
  const lp = port(localPort, 0);
  const valid = host.trim() !== "" && rp !== null && lp !== null;

  const add = async () => {
    if (!valid) return;
    try {
      await api.openForward(host.trim(), rp!, lp!, label.trim() || undefined);
      setNote("");
      setRemotePort("");
      setLabel("");
    } catch (e) {
      setNote(errorText(e));
    }
    void refresh();
  };

  const remove = async (id: string) => {
    try {
      await api.closeForward(id);
    } catch (e) {
      setNote(errorText(e));
    }
    void refresh();
  };

  return (
    <div class="tunnels-panel">
      <form
        class="toolbar"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <label for={ids.host}>{t("tunnel.remoteHost")}</label>
        <input id={ids.host} value={host} onInput={(e) => setHost(e.currentTarget.value)} />
        <label for={ids.remote}>{t("tunnel.remotePort")}</label>
        <input
          id={ids.remote}
          inputMode="numeric"
          value={remotePort}
          onInput={(e) => setRemotePort(e.currentTarget.value)}
        />
        <label for={ids.local}>{t("tunnel.localPort")}</label>
        <input id={ids.local} inputMode="numeric" value={localPort} onInput={(e) => setLocalPort(e.currentTarget.value)} />
        <label for={ids.label}>{t("tunnel.label")}</label>
        <input id={ids.label} value={label} onInput={(e) => setLabel(e.currentTarget.value)} />
        <button type="submit" disabled={!valid}>
          {t("tunnel.add")}
        </button>
        <button type="button" onClick={() => void refresh()}>
          {t("tunnel.refresh")}
        </button>
      </form>
      {note && <p role="alert">{note}</p>}
      <h2>{t("tunnel.list")}</h2>
      {forwards.length === 0 ? (
        <p>{t("tunnel.none")}</p>
      ) : (
        <ul>
          {forwards.map((f) => (
            <li key={f.tunnel_id} data-tunnel={f.tunnel_id}>
              <span>{t("tunnel.row", { local: f.local_addr, remote: `${f.zivara_host}:${f.zivara_port}` })}</span>
              {f.label && <span> ({f.label})</span>}{" "}
              <span class="muted">
                {t("tunnel.counters", {
                  streams: f.active_streams,
                  total: f.total_connections,
                  tx: formatBytes(f.bytes_tx),
                  rx: formatBytes(f.bytes_rx),
                })}
              </span>{" "}
              <button type="button" onClick={() => void remove(f.tunnel_id)}>
                {t("tunnel.remove")}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
