// Connect by address (with an optional PIN, remembered on request, the host
// asked to trust this device as the box shows), by a device's peer code, or
// through a saved self-hosted relay's room.
import { useId, useRef, useState } from "preact/hooks";

import { connection, type ConnectedHost } from "../../api/connection";
import { useI18n } from "../../i18n/i18n";
import { OwnPeerCode } from "./OwnPeerCode";
import { takePin } from "./pin";
import { RoomForm } from "./RoomForm";

type Start = (label: string, call: () => Promise<ConnectedHost>) => void;

export function ConnectForm({ start, busy }: { start: Start; busy: boolean }) {
  const { t } = useI18n();
  const [mode, setMode] = useState<"address" | "peer" | "room">("address");
  return (
    <section class="card" aria-labelledby="connect-title">
      <h2 id="connect-title">{t("connect.title")}</h2>
      <div class="tabs" role="radiogroup" aria-label={t("connect.mode")}>
        <label class="check">
          <input type="radio" name="connect-mode" checked={mode === "address"} onChange={() => setMode("address")} />
          {t("connect.byAddress")}
        </label>
        <label class="check">
          <input type="radio" name="connect-mode" checked={mode === "peer"} onChange={() => setMode("peer")} />
          {t("connect.byPeerCode")}
        </label>
        <label class="check">
          <input type="radio" name="connect-mode" checked={mode === "room"} onChange={() => setMode("room")} />
          {t("connect.byRoom")}
        </label>
      </div>
      {mode === "address" && <AddressForm start={start} busy={busy} />}
      {mode === "peer" && <PeerCodeForm start={start} busy={busy} />}
      {mode === "room" && <RoomForm start={start} busy={busy} />}
    </section>
  );
}

function AddressForm({ start, busy }: { start: Start; busy: boolean }) {
  const { t } = useI18n();
  const addrId = useId();
  const pinId = useId();
  const [addr, setAddr] = useState("");
  const rememberNoteId = useId();
  const [remember, setRemember] = useState(true);
  // The host trusts this device only when asked: unticked until the person ticks it, and
  // what the box shows is what the hello says.
  const [trust, setTrust] = useState(false);
  const pin = useRef<HTMLInputElement>(null);
  const onSubmit = (e: Event) => {
    e.preventDefault();
    const target = addr.trim();
    if (!target) return;
    const securityPin = takePin(pin.current);
    start(target, () => connection.connectHost(target, securityPin, remember, trust));
  };
  return (
    <form onSubmit={onSubmit}>
      <label for={addrId}>{t("connect.address")}</label>
      <input
        id={addrId}
        name="addr"
        value={addr}
        placeholder="192.168.1.20:17582"
        autocomplete="off"
        spellcheck={false}
        onInput={(e) => setAddr((e.currentTarget as HTMLInputElement).value)}
      />
      <label for={pinId}>{t("connect.pinOptional")}</label>
      <input id={pinId} ref={pin} name="pin" type="password" autocomplete="off" />
      <label class="check">
        <input
          type="checkbox"
          checked={remember}
          aria-describedby={rememberNoteId}
          onChange={(e) => setRemember((e.currentTarget as HTMLInputElement).checked)}
        />
        {t("connect.remember")}
      </label>
      <p id={rememberNoteId} class="muted">
        {t("connect.rememberNote")}
      </p>
      <label class="check">
        <input type="checkbox" checked={trust} onChange={(e) => setTrust((e.currentTarget as HTMLInputElement).checked)} />
        {t("connect.trustDevice")}
      </label>
      <button type="submit" class="primary" disabled={busy || !addr.trim()}>
        {t("connect.submit")}
      </button>
    </form>
  );
}

function PeerCodeForm({ start, busy }: { start: Start; busy: boolean }) {
  const { t } = useI18n();
  const codeId = useId();
  const pinId = useId();
  const [code, setCode] = useState("");
  const pin = useRef<HTMLInputElement>(null);
  const onSubmit = (e: Event) => {
    e.preventDefault();
    const peerId = code.trim();
    if (!peerId) return;
    const securityPin = takePin(pin.current);
    start(peerId, () => connection.connectPeerCode(peerId, securityPin));
  };
  return (
    <form onSubmit={onSubmit}>
      <label for={codeId}>{t("connect.peerCode")}</label>
      <input
        id={codeId}
        name="peer-code"
        value={code}
        placeholder="123 456 789"
        inputMode="numeric"
        autocomplete="off"
        onInput={(e) => setCode((e.currentTarget as HTMLInputElement).value)}
      />
      <label for={pinId}>{t("connect.pinOptional")}</label>
      <input id={pinId} ref={pin} name="pin" type="password" autocomplete="off" />
      <button type="submit" class="primary" disabled={busy || !code.trim()}>
        {t("connect.submit")}
      </button>
      <OwnPeerCode />
    </form>
  );
}
