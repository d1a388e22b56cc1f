// Asked when closing the main window would quit the program while sessions
// with other computers are live and this computer is not hosting (hosting has
// its own question, CloseWhileHosting): quit and end them, keep running in the
// tray where there is one, or cancel. Quitting ends every session first, then
// closes the window again, which then quits.
import { useEffect, useRef, useState } from "preact/hooks";

import { connection } from "../../api/connection";
import { MAIN_CLOSE_ASKED, type MainCloseAsked } from "../../api/windows";
import { useI18n } from "../../i18n/i18n";
import { describeError } from "../../ipc/describe";
import { useEvent } from "../../ipc/events";
import { invoke } from "../../ipc/invoke";


const WINDOW_MS = 10_000;
const closeMain = () => invoke<null>("plugin:window|close", { label: "main" }, WINDOW_MS);
const hideMain = () => invoke<null>("plugin:window|hide", { label: "main" }, WINDOW_MS);

export function QuitDialog() {
  const { t } = useI18n();
  const [asked, setAsked] = useState<MainCloseAsked | null>(null);
  const [failure, setFailure] = useState("");
  const cancelButton = useRef<HTMLButtonElement>(null);
  useEvent<MainCloseAsked>(MAIN_CLOSE_ASKED, (p) => {
    setFailure("");
    setAsked(p && p.sessions > 0 && !p.hosting ? p : null);
  });
  useEffect(() => {
    if (asked) cancelButton.current?.focus();
  }, [asked]);
  if (!asked) return null;
  const quit = async () => {
    try {
      for (const host of await connection.listConnected()) await connection.disconnect(host.host_id);
      await closeMain();
    } catch (e) {
      setFailure(describeError(e, t));
    }
  };
  const toTray = () => {
    setAsked(null);
    void hideMain().catch(() => {});
  };
  const count = asked.sessions;
  return (
    <div class="backdrop">
      <div
        class="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="quit-title"
        aria-describedby="quit-message"
        onKeyDown={(e) => {
          if (e.key === "Escape") setAsked(null);
        }}
      >
        <h2 id="quit-title">{t("quit.title")}</h2>
        <p id="quit-message">{t(count === 1 ? "quit.messageOne" : "quit.messageMany", { count })}</p>
        {failure && <p role="alert">{failure}</p>}
        <div class="actions">
          <button type="button" ref={cancelButton} onClick={() => setAsked(null)}>
            {t("quit.cancel")}
          </button>
          {asked.tray && (
            <button type="button" onClick={toTray}>
              {t("quit.tray")}
            </button>
          )}
          <button type="button" class="danger" onClick={() => void quit()}>
            {t(count === 1 ? "quit.confirmOne" : "quit.confirmMany", { count })}
          </button>
        </div>
      </div>
    </div>
  );
}
