// The saved self-hosted relays that smart connect may go through: each with
// its address and whether its server key is pinned (never its access key),
// removed one by one, and the form that adds one.
import { useId, useRef, useState } from "preact/hooks";

import { relays, shownRelays, type SelfHostedRelay, type ShownRelay } from "../../api/relay";
import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { useLoad } from "../../ipc/useLoad";
import { QUICK_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";

export function SelfHostedRelaysSection() {
  const { t } = useI18n();
  const list = useLoad(QUICK_MS, () => relays.list().then(shownRelays));
  const change = useCall();
  const replace = (next: SelfHostedRelay[]) => list.setValue(shownRelays(next));
  const remove = async (r: ShownRelay) => {
    const left = await change.run(QUICK_MS, () => relays.remove(r.id));
    if (left) replace(left);
  };
  const entries = list.value ?? [];
  return (
    <section class="card" aria-labelledby="relays-title">
      <h2 id="relays-title">{t("relays.title")}</h2>
      <CallStatus state={list.state} />
      {list.value && entries.length === 0 && <p class="muted">{t("relays.none")}</p>}
      {entries.length > 0 && (
        <ul class="rows" aria-label={t("relays.title")}>
          {entries.map((r) => (
            <li key={r.id} class="row" data-relay-id={r.id}>
              <span>
                <strong>{r.name}</strong>{" "}
                <span class="muted">
                  {r.ws_url}
                  {r.server_pubkey_hex ? ` · ${t("relays.keyPinned")}` : ""}
                </span>
              </span>
              <button type="button" aria-label={t("relays.removeNamed", { name: r.name })} onClick={() => remove(r)}>
                {t("relays.remove")}
              </button>
            </li>
          ))}
        </ul>
      )}
      <CallStatus state={change.state} />
      <AddRelayForm onAdded={replace} />
    </section>
  );
}

function AddRelayForm({ onAdded }: { onAdded: (list: SelfHostedRelay[]) => void }) {
  const { t } = useI18n();
  const ids = { name: useId(), url: useId(), key: useId(), server: useId() };
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [server, setServer] = useState("");
  const key = useRef<HTMLInputElement>(null);
  const add = useCall();
  const onSubmit = async (e: Event) => {
    e.preventDefault();
    const next = await add.run(QUICK_MS, () =>
      relays.add({ name, wsUrl: url, accessToken: key.current?.value, serverPubkeyHex: server }),
    );
    if (!next) return;
    if (key.current) key.current.value = "";
    setName("");
    setUrl("");
    setServer("");
    onAdded(next);
  };
  const text = (set: (v: string) => void) => (e: Event) => set((e.currentTarget as HTMLInputElement).value);
  return (
    <form onSubmit={onSubmit} aria-labelledby={`${ids.name}-title`}>
      <h3 id={`${ids.name}-title`}>{t("relays.addTitle")}</h3>
      <label for={ids.name}>{t("relays.name")}</label>
      <input id={ids.name} name="relay-name" value={name} autocomplete="off" onInput={text(setName)} />
      <label for={ids.url}>{t("relays.address")}</label>
      <input
        id={ids.url}
        name="relay-url"
        value={url}
        placeholder="wss://relay.example.com"
        autocomplete="off"
        spellcheck={false}
        onInput={text(setUrl)}
      />
      <label for={ids.key}>{t("relays.key")}</label>
      <input id={ids.key} ref={key} name="relay-key" type="password" autocomplete="off" />
      <label for={ids.server}>{t("relays.serverKey")}</label>
      <input
        id={ids.server}
        name="relay-server-key"
        value={server}
        autocomplete="off"
        spellcheck={false}
        onInput={text(setServer)}
      />
      <CallStatus state={add.state} />
      <button type="submit" class="primary" disabled={add.state.status === "running" || !url.trim()}>
        {t("relays.add")}
      </button>
    </form>
  );
}
