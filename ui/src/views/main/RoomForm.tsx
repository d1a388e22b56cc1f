// Connect through a saved self-hosted relay to the device waiting in its
// room (the room is the device's peer code). The relay's access key is read
// from the saved list when the connect starts, never kept by the view.
import { useId, useRef, useState } from "preact/hooks";

import type { ConnectedHost } from "../../api/connection";
import { relays, shownRelays, type ShownRelay } from "../../api/relay";
import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { QUICK_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";
import { takePin } from "./pin";
import { useReadOnFocus } from "./useWindowFocus";

type Start = (label: string, call: () => Promise<ConnectedHost>) => void;

export function RoomForm({ start, busy }: { start: Start; busy: boolean }) {
  const { t } = useI18n();
  const relayId = useId();
  const roomId = useId();
  const pinId = useId();
  const load = useCall();
  const [list, setList] = useState<ShownRelay[] | null>(null);
  const [chosen, setChosen] = useState("");
  const [room, setRoom] = useState("");
  const pin = useRef<HTMLInputElement>(null);
  useReadOnFocus(
    () =>
      void load.run(QUICK_MS, relays.list).then((l) => {
        if (!l) return;
        setList(shownRelays(l));
        setChosen((c) => (l.some((r) => r.id === c) ? c : (l[0]?.id ?? "")));
      }),
  );
  const onSubmit = (e: Event) => {
    e.preventDefault();
    const code = room.trim();
    if (!code || !chosen) return;
    const securityPin = takePin(pin.current);
    start(code, async () => {
      const relay = (await relays.list()).find((r) => r.id === chosen);
      if (!relay) throw new Error(t("room.relayGone"));
      return relays.connectRoom(relay, code, securityPin);
    });
  };
  if (list && list.length === 0) return <p class="muted">{t("room.noRelay")}</p>;
  return (
    <form onSubmit={onSubmit}>
      <CallStatus state={load.state} />
      <label for={relayId}>{t("room.relay")}</label>
      <select id={relayId} name="relay" value={chosen} onChange={(e) => setChosen((e.currentTarget as HTMLSelectElement).value)}>
        {(list ?? []).map((r) => (
          <option key={r.id} value={r.id}>
            {r.name === r.ws_url ? r.name : `${r.name} (${r.ws_url})`}
          </option>
        ))}
      </select>
      <label for={roomId}>{t("room.roomId")}</label>
      <input
        id={roomId}
        name="room"
        value={room}
        placeholder="123 456 789"
        inputMode="numeric"
        autocomplete="off"
        onInput={(e) => setRoom((e.currentTarget as HTMLInputElement).value)}
      />
      <label for={pinId}>{t("connect.pinOptional")}</label>
      <input id={pinId} ref={pin} name="pin" type="password" autocomplete="off" />
      <button type="submit" class="primary" disabled={busy || !room.trim() || !chosen}>
        {t("connect.submit")}
      </button>
    </form>
  );
}
