// A list of devices found somewhere (the LAN, a directory), each with what
// is known of it and a button that connects to it.
import type { ConnectedHost } from "../../api/connection";
import { useI18n } from "../../i18n/i18n";

export interface FoundDevice {
  key: string;
  name: string;
  detail: string;
  connect: () => Promise<ConnectedHost>;
}

type Start = (label: string, call: () => Promise<ConnectedHost>) => void;

export function DeviceRows({ label, devices, start, busy }: { label: string; devices: FoundDevice[]; start: Start; busy: boolean }) {
  const { t } = useI18n();
  return (
    <ul class="rows" aria-label={label}>
      {devices.map((d) => (
        <li key={d.key} class="row">
          <div>
            <strong>{d.name}</strong>
            <span class="muted">{d.detail}</span>
          </div>
          <button type="button" disabled={busy} aria-label={t("lan.connectTo", { host: d.name })} onClick={() => start(d.name, d.connect)}>
            {t("connect.submit")}
          </button>
        </li>
      ))}
    </ul>
  );
}
