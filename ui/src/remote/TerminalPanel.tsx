// Terminals on the host in xterm.js: open a new one or attach to one that
// runs, type into it, see its output (5,000 lines of scrollback), resize it
// with the panel, name it, detach from it (it runs on) and see how it ended.
import "@xterm/xterm/css/xterm.css";

import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import { useEffect, useId, useRef, useState } from "preact/hooks";

import { useI18n } from "../i18n/i18n";
import { errorText } from "../ipc/invoke";
import type { RemoteApi, TerminalSummary } from "./api";
import { TerminalSession } from "./terminal_session";

export const SCROLLBACK_LINES = 5000;

const titleOf = (s: TerminalSummary) => String(s.custom_title || s.title || s.term_id);

export function TerminalPanel({ api }: { api: RemoteApi }) {
  const { t } = useI18n();
  const box = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const session = useRef<TerminalSession | null>(null);
  const [terminals, setTerminals] = useState<TerminalSummary[]>([]);
  const [chosen, setChosen] = useState("");
  const [current, setCurrent] = useState("");
  const [note, setNote] = useState("");
  const [name, setName] = useState("");
  const nameId = useId();

  const refresh = () =>
    api.listTerminals().then(
      (list) => {
        setTerminals(list);
        setChosen((c) => (list.some((x) => x.term_id === c) ? c : (list[0]?.term_id ?? "")));
      },
      (e) => setNote(errorText(e)),
    );

  useEffect(() => {
    const screen = new Terminal({ scrollback: SCROLLBACK_LINES, cursorBlink: true, convertEol: false });
    const fit = new FitAddon();
    screen.loadAddon(fit);
    screen.open(box.current!);
    term.current = screen;
    const refit = () => {
      try {
        fit.fit();
      } catch {
        // not laid out yet
      }
    };
    refit();
    const data = screen.onData((d) => session.current?.input(d));
    const binary = screen.onBinary((d) => session.current?.inputBinary(d));
    const resized = screen.onResize(({ cols, rows }) => session.current?.resize(cols, rows));
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(refit);
    observer?.observe(box.current!);
    void refresh();
    return () => {
      observer?.disconnect();
      data.dispose();
      binary.dispose();
      resized.dispose();
      session.current?.stop();
      screen.dispose();
    };
  }, [api]);

  // `keep`: the screen already shows the start of this terminal's output.
  const begin = async (how: (s: TerminalSession, cols: number, rows: number) => Promise<void>, keep = false) => {
    const screen = term.current!;
    session.current?.stop();
    if (!keep) screen.reset();
    const s = new TerminalSession(
      api,
      { write: (b) => screen.write(b), reset: () => screen.reset() },
      {
        onExit: (code, reason) =>
          setNote(code !== null ? t("term.exited", { code }) : t("term.exitedReason", { reason: reason ?? "" })),
        onError: (e) => setNote(errorText(e)),
      },
    );
    session.current = s;
    setNote("");
    try {
      await how(s, screen.cols, screen.rows);
      setCurrent(s.termId);
      screen.focus();
      void refresh();
    } catch (e) {
      setNote(errorText(e));
    }
  };

  // Attaching again to the terminal shown last asks only for the output after what it showed.
  const attach = () => {
    const prev = session.current;
    const known = prev?.termId === chosen ? prev.latestOffset : undefined;
    return begin((s, cols, rows) => s.attach(chosen, cols, rows, known), known !== undefined);
  };

  const close = async () => {
    const id = current || chosen;
    if (!id) return;
    if (session.current?.termId === id) session.current.stop();
    try {
      setTerminals(await api.closeTerminal(id));
      setCurrent("");
    } catch (e) {
      setNote(errorText(e));
    }
  };

  // The session stays, stopped: attaching again to this terminal asks only for what followed.
  const detach = async () => {
    if (!current) return;
    session.current?.stop();
    try {
      setTerminals(await api.detachTerminal(current));
      setChosen(current);
      setCurrent("");
      setNote(t("term.detached"));
    } catch (e) {
      setNote(errorText(e));
    }
  };

  const rename = async () => {
    const id = current || chosen;
    if (!id) return;
    try {
      setTerminals(await api.renameTerminal(id, name));
      setName("");
    } catch (e) {
      setNote(errorText(e));
    }
  };

  return (
    <div class="terminal-panel">
      <div class="toolbar" role="toolbar" aria-label={t("vm.tab.terminal")}>
        <button type="button" onClick={() => void begin((s, cols, rows) => s.open(cols, rows))}>
          {t("term.new")}
        </button>
        <label>
          {t("term.list")}{" "}
          <select value={chosen} onChange={(e) => setChosen(e.currentTarget.value)}>
            {terminals.map((x) => (
              <option value={x.term_id}>{titleOf(x)}</option>
            ))}
          </select>
        </label>
        <button type="button" disabled={!chosen} onClick={() => void attach()}>
          {t("term.attach")}
        </button>
        <button type="button" onClick={() => void refresh()}>
          {t("term.refresh")}
        </button>
        <button type="button" disabled={!current} onClick={() => void detach()}>
          {t("term.detach")}
        </button>
        <button type="button" disabled={!current && !chosen} onClick={() => void close()}>
          {t("term.close")}
        </button>
        <form
          class="term-rename"
          onSubmit={(e) => {
            e.preventDefault();
            void rename();
          }}
        >
          <label for={nameId}>{t("term.name")}</label>
          <input id={nameId} value={name} onInput={(e) => setName(e.currentTarget.value)} />
          <button type="submit" disabled={!current && !chosen}>
            {t("term.rename")}
          </button>
        </form>
      </div>
      {terminals.length === 0 && !current && <p>{t("term.none")}</p>}
      <div ref={box} class="terminal-box" role="region" aria-label={t("term.screen")} data-term-id={current} />
      <p class="status" role="status">
        {note}
      </p>
    </div>
  );
}
