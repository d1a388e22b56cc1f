// The private cloud: the node this device waits on under its peer code, set
// only once the node accepted the access key, and given up after a
// confirmation. The key lives in its field until the node took it.
import { useId, useRef, useState } from "preact/hooks";

import { groupedPeerCode, PRIVATE_NODE_MS, relays, type PrivateCloudStatus } from "../../api/relay";
import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { useLoad } from "../../ipc/useLoad";
import { QUICK_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";
import { Dialog } from "../../ui/Dialog";

export function PrivateCloudSection() {
  const { t } = useI18n();
  const status = useLoad(QUICK_MS, relays.privateCloud);
  const clear = useCall();
  const [confirming, setConfirming] = useState(false);
  const onClear = async () => {
    setConfirming(false);
    const next = await clear.run(QUICK_MS, relays.clearPrivateCloud);
    if (next) status.setValue(next);
  };
  const s = status.value;
  return (
    <section class="card" aria-labelledby="private-cloud-title">
      <h2 id="private-cloud-title">{t("private.title")}</h2>
      <p class="muted">{t("private.intro")}</p>
      <CallStatus state={status.state} />
      {s && (
        <>
          <dl class="facts">
            <dt>{t("private.peerCode")}</dt>
            <dd>
              <code>{groupedPeerCode(s.peer_code)}</code>
            </dd>
            <dt>{t("private.deviceId")}</dt>
            <dd>
              <code>{s.device_id}</code>
            </dd>
          </dl>
          {s.enabled ? (
            <p class="status private-cloud-state">
              {t("private.on", { url: s.ws_url })} · {s.has_key ? t("private.keySet") : t("private.keyMissing")}
            </p>
          ) : (
            <p class="muted private-cloud-state">{t("private.off")}</p>
          )}
          <NodeForm enabled={s.enabled} onSaved={status.setValue} />
          {s.enabled && (
            <button type="button" onClick={() => setConfirming(true)}>
              {t("private.clear")}
            </button>
          )}
          <CallStatus state={clear.state} />
          {confirming && (
            <Dialog title={t("private.clearTitle")} onCancel={() => setConfirming(false)}>
              <p>{t("private.clearText", { url: s.ws_url })}</p>
              <div class="actions">
                <button type="button" onClick={() => setConfirming(false)}>
                  {t("common.cancel")}
                </button>
                <button type="button" class="danger" onClick={onClear}>
                  {t("private.clear")}
                </button>
              </div>
            </Dialog>
          )}
        </>
      )}
    </section>
  );
}

function NodeForm({ enabled, onSaved }: { enabled: boolean; onSaved: (s: PrivateCloudStatus) => void }) {
  const { t } = useI18n();
  const addrId = useId();
  const keyId = useId();
  const [addr, setAddr] = useState("");
  const [saved, setSaved] = useState(false);
  const key = useRef<HTMLInputElement>(null);
  const save = useCall();
  const onSubmit = async (e: Event) => {
    e.preventDefault();
    setSaved(false);
    const next = await save.run(PRIVATE_NODE_MS, () => relays.setPrivateCloud(addr, key.current?.value));
    if (!next) return;
    // Taken by the node: the key leaves the page; the address is shown by the status.
    if (key.current) key.current.value = "";
    setAddr("");
    setSaved(true);
    onSaved(next);
  };
  return (
    <form onSubmit={onSubmit}>
      <label for={addrId}>{t("private.address")}</label>
      <input
        id={addrId}
        name="node-addr"
        value={addr}
        placeholder="wss://relay.example.com"
        autocomplete="off"
        spellcheck={false}
        onInput={(e) => setAddr((e.currentTarget as HTMLInputElement).value)}
      />
      <label for={keyId}>{t("private.key")}</label>
      <input id={keyId} ref={key} name="node-key" type="password" autocomplete="off" />
      <CallStatus state={save.state} busyText={t("private.checking")} />
      {saved && save.state.status === "idle" && (
        <p class="status" role="status">
          {t("private.saved")}
        </p>
      )}
      <button type="submit" class="primary" disabled={save.state.status === "running" || !addr.trim()}>
        {enabled ? t("private.replace") : t("private.save")}
      </button>
    </form>
  );
}
