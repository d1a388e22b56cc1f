// Tells the person at this computer when wrong PINs locked new pairings:
// how many, from where, and until when. Read from the hosting status again
// whenever the core says the host's state changed; gone once the lock ends.
import { useEffect, useState } from "preact/hooks";

import { hosting, HOST_GUARD_UPDATED, type PinLock } from "../../api/settings";
import { useI18n } from "../../i18n/i18n";
import { useEvent } from "../../ipc/events";
import { useLoad } from "../../ipc/useLoad";
import { HOSTING_MS } from "../../ipc/timeouts";

function lockText(t: ReturnType<typeof useI18n>["t"], lock: PinLock, now: number): string {
  const params = {
    count: lock.failures,
    source: lock.source,
    until: new Date(lock.locked_until_ms).toLocaleTimeString(),
    seconds: Math.max(1, Math.ceil((lock.locked_until_ms - now) / 1000)),
  };
  if (lock.host_wide) return t("pinLock.hostWide", params);
  return t(lock.source ? "pinLock.source" : "pinLock.relayed", params);
}

export function PinLockNotice() {
  const { t } = useI18n();
  const status = useLoad(HOSTING_MS, hosting.status);
  useEvent(HOST_GUARD_UPDATED, () => void status.reload());
  const [, tick] = useState(0);
  const now = Date.now();
  const locks = (status.value?.pin_locks ?? []).filter((l) => l.locked_until_ms > now);
  const shown = locks.length > 0;
  useEffect(() => {
    if (!shown) return;
    const timer = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [shown]);
  if (!shown) return null;
  return (
    <section class="card pin-lock" role="alert" aria-labelledby="pin-lock-title">
      <h2 id="pin-lock-title">{t("pinLock.title")}</h2>
      <ul class="rows">
        {locks.map((l) => (
          <li key={`${l.host_wide}-${l.source}`}>{lockText(t, l, now)}</li>
        ))}
      </ul>
      <p class="muted">{t("pinLock.hint")}</p>
    </section>
  );
}
