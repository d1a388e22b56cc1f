// The MCP gateway's switches: serving at all, letting agents operate, and
// the human pause (for every host, or for one).
import { mcp, GLOBAL_HOST, type ControlState } from "../../api/settings";
import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { useLoad } from "../../ipc/useLoad";
import { QUICK_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";
import { Switch } from "../../ui/Switch";

export function McpSection() {
  const { t } = useI18n();
  const status = useLoad(QUICK_MS, mcp.status);
  const states = useLoad(QUICK_MS, mcp.controlStates);
  const change = useCall();
  const rows = states.value ?? [];
  const globalPaused = rows.some((r) => r.host_id === GLOBAL_HOST && r.paused);
  const hostRows = rows.filter((r) => r.host_id !== GLOBAL_HOST);
  const setGateway = async (call: () => ReturnType<typeof mcp.status>) => {
    const next = await change.run(QUICK_MS, call);
    if (next) status.setValue(next);
  };
  const pause = async (hostId: string, paused: boolean) => {
    if ((await change.run(QUICK_MS, () => mcp.setPause(hostId, paused))) !== undefined) await states.reload();
  };
  const s = status.value;
  return (
    <section class="card" aria-labelledby="mcp-title">
      <h2 id="mcp-title">{t("mcp.title")}</h2>
      <CallStatus state={status.state} />
      {s && (
        <>
          <Switch
            label={t("mcp.gateway")}
            description={s.running ? s.http_url : t("mcp.stopped")}
            checked={s.running}
            onChange={(on) => setGateway(() => mcp.setEnabled(on))}
          />
          <Switch
            label={t("mcp.allowOperate")}
            checked={s.allow_agent_operate}
            onChange={(on) => setGateway(() => mcp.setAllowOperate(on))}
          />
          <Switch label={t("mcp.pauseAll")} checked={globalPaused} onChange={(on) => pause(GLOBAL_HOST, on)} />
          {hostRows.length > 0 && (
            <ul class="rows" aria-label={t("mcp.hosts")}>
              {hostRows.map((r: ControlState) => (
                <li key={r.host_id} class="row">
                  <span>
                    <strong>{r.host_id}</strong>{" "}
                    <span class="muted">{t("mcp.rowState", { mode: r.mode, holder: r.holder })}</span>
                  </span>
                  <Switch label={t("mcp.pauseHost", { host: r.host_id })} checked={r.paused} onChange={(on) => pause(r.host_id, on)} />
                </li>
              ))}
            </ul>
          )}
        </>
      )}
      <CallStatus state={change.state} />
    </section>
  );
}
