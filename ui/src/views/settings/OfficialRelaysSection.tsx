// The official relay nodes the account's cloud announces (only those whose
// signed certificate holds); listing them also lets the core measure which
// one is nearest.
import { OFFICIAL_RELAYS_MS, relays } from "../../api/relay";
import { useI18n } from "../../i18n/i18n";
import { useLoad } from "../../ipc/useLoad";
import { CallStatus } from "../../ui/CallStatus";

export function OfficialRelaysSection() {
  const { t, language } = useI18n();
  const list = useLoad(OFFICIAL_RELAYS_MS, relays.official);
  const nodes = list.value ?? [];
  const date = (ms: number) => new Date(ms).toLocaleDateString(language);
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
    </section>
  );
}
