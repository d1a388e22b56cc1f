// The official relay nodes the account's cloud announces (only those whose
// signed certificate holds), and the one the user prefers for relayed
// connects (kept by the core with the UI preferences; none: the cloud
// chooses); listing them also lets the core measure which one is nearest.
import { useId } from "preact/hooks";

import { OFFICIAL_RELAYS_MS, relays } from "../../api/relay";
import { useI18n } from "../../i18n/i18n";
import { QUICK_MS } from "../../ipc/timeouts";
import { useCall } from "../../ipc/useCall";
import { useLoad } from "../../ipc/useLoad";
import { syncPreferences, usePreferences } from "../../prefs/preferences";
import { CallStatus } from "../../ui/CallStatus";

export function OfficialRelaysSection() {
  const { t, language } = useI18n();
  const list = useLoad(OFFICIAL_RELAYS_MS, relays.official);
  const nodes = list.value ?? [];
  const date = (ms: number) => new Date(ms).toLocaleDateString(language);
  const group = useId();
  const prefs = usePreferences();
  const save = useCall();
  const preferred = prefs?.preferred_official_node_id ?? "";
  const prefer = (nodeId: string) => void save.run(QUICK_MS, () => syncPreferences({ preferredOfficialNodeId: nodeId }));
  return (
    <section class="card" aria-labelledby="official-relays-title">
      <div class="card-head">
        <h2 id="official-relays-title">{t("official.title")}</h2>
        <button type="button" onClick={() => void list.reload()} disabled={list.state.status === "running"}>
          {t("official.refresh")}
        </button>
      </div>
      <CallStatus state={list.state} busyText={t("official.loading")} />
      {list.value && nodes.length === 0 && <p class="muted">{t("official.none")}</p>}
      {nodes.length > 0 && (
        <ul class="rows" aria-label={t("official.title")}>
          {nodes.map((n) => (
            <li key={n.node_id} class="row">
              <span>
                <strong>{n.display_name || n.node_id}</strong>{" "}
                <span class="muted">
                  {n.region} · {n.ws_url} · {t("official.until", { date: date(n.expires_at_ms) })}
                </span>
              </span>
            </li>
          ))}
        </ul>
      )}
      {nodes.length > 0 && prefs !== undefined && (
        <fieldset>
          <legend>{t("official.preferred")}</legend>
          <label class="check">
            <input type="radio" name={group} checked={preferred === ""} onChange={() => prefer("")} />
            {t("relayConnect.cloudChooses")}
          </label>
          {nodes.map((n) => (
            <label class="check" key={n.node_id}>
              <input type="radio" name={group} checked={preferred === n.node_id} onChange={() => prefer(n.node_id)} />
              {t("official.preferNode", { node: n.display_name || n.node_id })}
            </label>
          ))}
        </fieldset>
      )}
      <CallStatus state={save.state} />
    </section>
  );
}
