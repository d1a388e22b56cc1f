// Saved hosts. The view never holds their PINs: the list says only whether
// one is saved, and a connect has the program offer it.
import { useEffect, useState } from "preact/hooks";

import { connection, type Bookmark, type ConnectedHost } from "../../api/connection";
import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { QUICK_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";

type Start = (label: string, call: () => Promise<ConnectedHost>) => void;

export function Bookmarks({ start, busy, version }: { start: Start; busy: boolean; version: number }) {
  const { t } = useI18n();
  const load = useCall();
  const [list, setList] = useState<Bookmark[]>([]);
  useEffect(() => {
    void load.run(QUICK_MS, connection.listBookmarks).then((l) => l && setList(l));
  }, [version]);
  const remove = async (b: Bookmark) => {
    const left = await load.run(QUICK_MS, () => connection.removeBookmark(b.host_id, b.addr));
    if (left) setList(left);
  };
  return (
    <section class="card" aria-labelledby="bookmarks-title">
      <h2 id="bookmarks-title">{t("bookmarks.title")}</h2>
      <CallStatus state={load.state} />
      {list.length === 0 && load.state.status === "idle" && <p class="muted">{t("bookmarks.none")}</p>}
      {list.length > 0 && (
        <ul class="rows" aria-label={t("bookmarks.title")}>
          {list.map((b) => {
            const name = b.host_name || b.addr;
            return (
              <li key={`${b.host_id}|${b.addr}`} class="row">
                <div>
                  <strong>{name}</strong>
                  <span class="muted">
                    {b.addr}
                    {` · ${t(b.has_security_pin ? "bookmarks.pinSaved" : "bookmarks.noPinSaved")}`}
                  </span>
                </div>
                <div class="actions">
                  <button
                    type="button"
                    disabled={busy}
                    aria-label={t("bookmarks.connectTo", { host: name })}
                    onClick={() => start(name, () => connection.connectSaved(b.addr))}
                  >
                    {t("connect.submit")}
                  </button>
                  <button type="button" aria-label={t("bookmarks.removeNamed", { host: name })} onClick={() => remove(b)}>
                    {t("bookmarks.remove")}
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
