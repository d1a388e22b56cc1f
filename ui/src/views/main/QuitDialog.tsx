// Asked when closing the main window would quit the program while sessions
// with other computers are live and this computer is not hosting (hosting has
// its own question, CloseWhileHosting): quit and end them, keep running in the
// tray where there is one, or cancel. Quitting ends every session first, then
// closes the window again, which then quits.
import { useState } from "preact/hooks";

import { connection } from "../../api/connection";
import { MAIN_CLOSE_ASKED, type MainCloseAsked } from "../../api/windows";
import { useI18n } from "../../i18n/i18n";
import { describeError } from "../../ipc/describe";
import { useEvent } from "../../ipc/events";
import { invoke } from "../../ipc/invoke";
import { WINDOW_MS } from "../../ipc/timeouts";
import { Dialog } from "../../ui/Dialog";

const closeMain = () => invoke<null>("plugin:window|close", { label: "main" }, WINDOW_MS);
const hideMain = () => invoke<null>("plugin:window|hide", { label: "main" }, WINDOW_MS);

export function QuitDialog() {
  const { t } = useI18n();
  const [asked, setAsked] = useState<MainCloseAsked | null>(null);
  const [failure, setFailure] = useState("");
  useEvent<MainCloseAsked>(MAIN_CLOSE_ASKED, (p) => {
    setFailure("");
    setAsked(p.sessions > 0 && !p.hosting ? p : null);
  });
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
  // Cancel comes first: the dialog gives the first button the focus.
  return (
    <Dialog title={t("quit.title")} role="alertdialog" describedBy="quit-message" onCancel={() => setAsked(null)}>
      <p id="quit-message">{t(count === 1 ? "quit.messageOne" : "quit.messageMany", { count })}</p>
      {failure && <p role="alert">{failure}</p>}
      <div class="actions">
        <button type="button" onClick={() => setAsked(null)}>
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
    </Dialog>
  );
}
