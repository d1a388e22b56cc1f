// Saved hosts. Their PINs are not kept by the view: a connect reads the
// list afresh and passes the PIN straight on.
import { useEffect, useState } from "preact/hooks";

import { connection, type Bookmark, type ConnectedHost } from "../../api/connection";
import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { QUICK_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";

type Start = (label: string, call: () => Promise<ConnectedHost>) => void;
type Shown = Omit<Bookmark, "security_pin"> & { hasPin: boolean };

function shown(list: Bookmark[]): Shown[] {
  return list.map(({ security_pin, ...rest }) => ({ ...rest, hasPin: !!security_pin }));
}

async function connectBookmark(b: Shown): Promise<ConnectedHost> {
  const fresh = (await connection.listBookmarks()).find((x) => x.addr === b.addr && x.host_id === b.host_id);
  return connection.connectHost(b.addr, fresh?.security_pin, false);
}

export function Bookmarks({ start, busy, version }: { start: Start; busy: boolean; version: number }) {
  const { t } = useI18n();
  const load = useCall();
  const [list, setList] = useState<Shown[]>([]);
  useEffect(() => {
    void load.run(QUICK_MS, connection.listBookmarks).then((l) => l && setList(shown(l)));
  }, [version]);
  const remove = async (b: Shown) => {
    const left = await load.run(QUICK_MS, () => connection.removeBookmark(b.host_id, b.addr));
    if (left) setList(shown(left));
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
                    {b.hasPin ? ` · ${t("bookmarks.pinSaved")}` : ""}
                  </span>
                </div>
                <div class="actions">
                  <button
                    type="button"
                    disabled={busy}
                    aria-label={t("bookmarks.connectTo", { host: name })}
                    onClick={() => start(name, () => connectBookmark(b))}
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
