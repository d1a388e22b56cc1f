// Closing the main window would end hosting (no tray to wait in, or
// close-to-tray off): the core asks the window, which asks its person whether
// to stop hosting and quit, or keep hosting with the window hidden. Sessions of
// this computer with others, when live, are named too: quitting ends them.
import { useState } from "preact/hooks";

import { hosting, type HostStatus } from "../../api/settings";
import { answerMainClose, MAIN_CLOSE_ASKED, type MainCloseAsked } from "../../api/windows";
import { useI18n } from "../../i18n/i18n";
import { useEvent } from "../../ipc/events";
import { useCall } from "../../ipc/useCall";
import { HOSTING_MS, WINDOW_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";
import { Dialog } from "../../ui/Dialog";

export function CloseWhileHosting() {
  const { t } = useI18n();
  const call = useCall();
  const [asked, setAsked] = useState<HostStatus | null>(null);
  const [sessions, setSessions] = useState(0);
  useEvent<MainCloseAsked>(MAIN_CLOSE_ASKED, (p) => {
    if (!p.hosting) return;  // only live sessions: QuitDialog asks
    setSessions(p.sessions);
    void call.run(HOSTING_MS, hosting.status).then((s) => s && setAsked(s));
  });
  if (!asked) return <CallStatus state={call.state} />;
  const answer = async (keepRunning: boolean) => {
    if ((await call.run(WINDOW_MS, () => answerMainClose(keepRunning))) !== undefined) setAsked(null);
  };
  const count = asked.active_controllers.length;
  return (
    <Dialog title={t("closeHosting.title")} onCancel={() => setAsked(null)}>
      <p>{count > 0 ? t("closeHosting.controllers", { count }) : t("closeHosting.listening")}</p>
      {sessions > 0 && (
        <p>{t(sessions === 1 ? "quit.messageOne" : "quit.messageMany", { count: sessions })}</p>
      )}
      {!asked.tray_available && <p class="muted">{t("closeHosting.noTray")}</p>}
      <div class="actions">
        <button type="button" class="primary" onClick={() => answer(true)}>
          {t("closeHosting.keep")}
        </button>
        <button type="button" class="danger" onClick={() => answer(false)}>
          {t("closeHosting.quit")}
        </button>
        <button type="button" onClick={() => setAsked(null)}>
          {t("closeHosting.cancel")}
        </button>
      </div>
      <CallStatus state={call.state} />
    </Dialog>
  );
}
