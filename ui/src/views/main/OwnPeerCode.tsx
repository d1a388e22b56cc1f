// This device's own peer code, the one another device types to reach it.
import { groupedPeerCode, relays } from "../../api/relay";
import { useI18n } from "../../i18n/i18n";
import { useLoad } from "../../ipc/useLoad";
import { QUICK_MS } from "../../ipc/timeouts";

export function OwnPeerCode() {
  const { t } = useI18n();
  const status = useLoad(QUICK_MS, relays.privateCloud);
  if (!status.value) return null;
  return (
    <p class="code-line own-peer-code">
      <span>{t("peer.own")}</span> <code>{groupedPeerCode(status.value.peer_code)}</code>
    </p>
  );
}
