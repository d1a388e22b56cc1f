// Clipboard text between this computer and the host's target: the switch of
// the automatic clipboard (auto_clipboard.ts), set or read the host's
// clipboard from the text field, copy either clipboard into the other, and
// see text the host copied by itself.
import { useState } from "preact/hooks";

import { useI18n } from "../i18n/i18n";
import { errorText } from "../ipc/invoke";
import type { RemoteApi } from "./api";

type AutoSwitch = { on: boolean; turning: boolean; turn: (on: boolean) => Promise<void>; note: string };
type Props = { api: RemoteApi; pushed: string | null; auto: AutoSwitch };

export function ClipboardPanel({ api, pushed, auto }: Props) {
  const { t } = useI18n();
  const [text, setText] = useState("");
  const [note, setNote] = useState("");
  const [busy, setBusy] = useState(false);

  const run = async (work: () => Promise<string>) => {
    setBusy(true);
    try {
      setNote(await work());
    } catch (e) {
      setNote(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="clipboard-panel">
      <label class="block">
        <input
          type="checkbox"
          role="switch"
          checked={auto.on}
          disabled={auto.turning}
          aria-describedby="auto-clipboard-note"
          onChange={(e) => void auto.turn(e.currentTarget.checked)}
        />{" "}
        {t("clip.auto")}
      </label>
      <p id="auto-clipboard-note" class="muted">
        {auto.note || t("clip.autoHint")}
      </p>
      <label class="block">
        {t("clip.text")}
        <textarea rows={8} value={text} onInput={(e) => setText(e.currentTarget.value)} />
      </label>
      <div class="toolbar" role="toolbar" aria-label={t("vm.tab.clipboard")}>
        <button type="button" disabled={busy} onClick={() => run(() => api.setRemoteClipboard(text).then(() => t("clip.sent")))}>
          {t("clip.send")}
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={() =>
            run(async () => {
              setText(await api.getRemoteClipboard());
              return t("clip.fetched");
            })
          }
        >
          {t("clip.fetch")}
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={() =>
            run(async () => {
              const local = await api.readLocalClipboard();
              setText(local);
              await api.setRemoteClipboard(local);
              return t("clip.sent");
            })
          }
        >
          {t("clip.localToHost")}
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={() =>
            run(async () => {
              const remote = await api.getRemoteClipboard();
              setText(remote);
              await api.writeLocalClipboard(remote);
              return t("clip.copiedLocal");
            })
          }
        >
          {t("clip.hostToLocal")}
        </button>
      </div>
      <p class="status" role="status">
        {note}
      </p>
      {pushed !== null && (
        <div class="pushed">
          <p>{t("clip.pushed")}</p>
          <pre>{pushed}</pre>
          <button type="button" onClick={() => setText(pushed)}>
            {t("clip.usePushed")}
          </button>
        </div>
      )}
    </div>
  );
}
