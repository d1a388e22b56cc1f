// A device of the account reached through an official relay node: the
// cloud's nodes (those whose certificate holds) to choose from, or the
// cloud's own choice; the preferred node (kept by the core with the UI
// preferences) comes chosen and is replaced when the user asks for it. The connect itself runs in the main window's connect
// flow, where the host's PIN prompt appears.
import { useId, useState } from "preact/hooks";

import type { ConnectedHost } from "../../api/connection";
import { OFFICIAL_RELAYS_MS, relays } from "../../api/relay";
import { useI18n } from "../../i18n/i18n";
import { useLoad } from "../../ipc/useLoad";
import { syncPreferences, usePreferences } from "../../prefs/preferences";
import { CallStatus } from "../../ui/CallStatus";
import { Dialog } from "../../ui/Dialog";

type Start = (label: string, call: () => Promise<ConnectedHost>) => void;

// The radio value of the cloud's own choice (node ids are the cloud's texts).
const CLOUD_CHOOSES = "";

export function RelayConnectDialog({
  deviceId,
  name,
  start,
  onClose,
}: {
  deviceId: string;
  name: string;
  start: Start;
  onClose: () => void;
}) {
  const { t } = useI18n();
  const group = useId();
  const list = useLoad(OFFICIAL_RELAYS_MS, relays.official);
  const nodes = list.value ?? [];
  const prefs = usePreferences();
  // Until the user picks, the preferred node is the choice.
  const [picked, setChosen] = useState<string | null>(null);
  const chosen = picked ?? prefs?.preferred_official_node_id ?? CLOUD_CHOOSES;
  const [keep, setKeep] = useState(true);
  // A preferred node the cloud no longer lists is not offered: the cloud chooses.
  const listed = chosen === CLOUD_CHOOSES || nodes.some((n) => n.node_id === chosen);
  const node = list.value && !listed ? CLOUD_CHOOSES : chosen;
  const onSubmit = (e: Event) => {
    e.preventDefault();
    // A preference that could not be kept does not hold the connect back.
    if (keep) void syncPreferences({ preferredOfficialNodeId: node }).catch(() => {});
    onClose();
    start(name, () => relays.connectOfficial(deviceId, node === CLOUD_CHOOSES ? null : node));
  };
  return (
    <Dialog title={t("relayConnect.title", { host: name })} onCancel={onClose}>
      <form onSubmit={onSubmit}>
        <CallStatus state={list.state} busyText={t("official.loading")} />
        <fieldset>
          <legend>{t("relayConnect.node")}</legend>
          <label class="check">
            <input type="radio" name={group} checked={node === CLOUD_CHOOSES} onChange={() => setChosen(CLOUD_CHOOSES)} />
            {t("relayConnect.cloudChooses")}
          </label>
          {nodes.map((n) => (
            <label class="check" key={n.node_id}>
              <input type="radio" name={group} checked={node === n.node_id} onChange={() => setChosen(n.node_id)} />
              {n.display_name || n.node_id}
              {n.region ? ` · ${n.region}` : ""}
            </label>
          ))}
        </fieldset>
        <label class="check">
          <input type="checkbox" checked={keep} onChange={(e) => setKeep((e.currentTarget as HTMLInputElement).checked)} />
          {t("relayConnect.keep")}
        </label>
        <div class="actions">
          <button type="button" onClick={onClose}>
            {t("common.cancel")}
          </button>
          <button type="submit" class="primary">
            {t("relayConnect.submit")}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
