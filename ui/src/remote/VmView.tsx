// The `vm` view: one target of one connected host (`hostId`, `targetId` of
// the window address) with its screen, terminals, files, clipboard and port
// forwards. The screen stays mounted while another tab is shown, so the
// stream goes on; a terminal panel stays once opened. While the host is not
// connected the window offers Reconnect, which connects it again and resumes
// the stream in the same window.
import "./remote.css";

import { useEffect, useMemo, useRef, useState } from "preact/hooks";

import { describeHostFailure } from "../i18n/host_failures";
import { useI18n } from "../i18n/i18n";
import { listen } from "../ipc/events";
import { errorText } from "../ipc/invoke";
import type { ViewProps } from "../router";
import { RemoteApi, type LiveMeta } from "./api";
import { useAutoClipboard, type Pushed } from "./auto_clipboard";
import { ClipboardPanel } from "./ClipboardPanel";
import { FilesPanel } from "./FilesPanel";
import { reconnectHost, type LastSession } from "./reconnect";
import { ScreenPanel } from "./ScreenPanel";
import type { SessionState } from "./status_line";
import { TunnelsPanel } from "./TunnelsPanel";

// The terminal panel with xterm.js, more than half of the UI's script, loads when a terminal
// tab first shows: the window's screen need not wait while the page parses it.
type TerminalPanelType = typeof import("./TerminalPanel").TerminalPanel;
let terminalPanel: Promise<TerminalPanelType> | null = null;

function LazyTerminalPanel({ api }: { api: RemoteApi }) {
  const [panel, setPanel] = useState<{ Panel: TerminalPanelType } | null>(null);
  const [failed, setFailed] = useState("");
  useEffect(() => {
    let live = true;
    terminalPanel ??= import("./TerminalPanel").then((m) => m.TerminalPanel);
    terminalPanel.then(
      (Panel) => live && setPanel({ Panel }),
      (e) => {
        terminalPanel = null; // the next showing asks again
        if (live) setFailed(errorText(e));
      },
    );
    return () => {
      live = false;
    };
  }, []);
  if (panel) return <panel.Panel api={api} />;
  return failed ? <p role="alert">{failed}</p> : null;
}

export const TABS = ["screen", "terminal", "files", "clipboard", "tunnels"] as const;
type Tab = (typeof TABS)[number];

export const LIVE_META_MS = 1000;
const LOST_EVENTS = ["zivara-host-manually-disconnected", "zivara-host-kicked-by-peer", "zivara-host-transport-dropped"];

export function VmView({ params }: ViewProps) {
  const { t } = useI18n();
  const hostId = params.get("hostId") ?? "";
  const targetId = params.get("targetId") ?? "";
  if (hostId.trim() === "")
    return (
      <main>
        <p role="alert">{t("vm.noHost")}</p>
      </main>
    );
  return <RemoteSession hostId={hostId} targetId={targetId} />;
}

function useLiveMeta(api: RemoteApi) {
  const [meta, setMeta] = useState<LiveMeta | null>(null);
  const [pushed, setPushed] = useState<Pushed | null>(null);
  const [lost, setLost] = useState(false);
  const refresh = useRef(() => {});
  useEffect(() => {
    let since = 0;
    let busy = false;
    const tick = async () => {
      if (busy) return;
      busy = true;
      try {
        const m = await api.liveMeta(since);
        since = m.clipboard_seq;
        if (m.clipboard_text !== null) setPushed({ text: m.clipboard_text, seq: m.clipboard_seq });
        setMeta(m);
        setLost(false);
      } catch (e) {
        if (/not connected|disconnected|ZIVARA_HOST_DISCONNECTED/.test(errorText(e))) setLost(true);
      } finally {
        busy = false;
      }
    };
    refresh.current = () => void tick();
    void tick();
    const id = setInterval(tick, LIVE_META_MS);
    return () => clearInterval(id);
  }, [api]);
  return { meta, pushed, lost, setLost, refresh: () => refresh.current() };
}

// The window follows its host: when the live metadata names another session of the host than
// the one the window's stream runs on (the window's Reconnect, or a connect from the command
// line or an agent), `connection` counts it and the screen subscribes that session; until it
// has (`resumed`), the window's picture and input have no session and it says so.
function useFollowedSession(meta: LiveMeta | null) {
  const followed = useRef<number | null>(null);
  const sessions = useRef(0);
  const [resumed, setResumed] = useState(0);
  // Counted as the metadata is rendered (Preact renders one tree at a time): no render ever
  // pairs the new session with the old one's state.
  const serial = meta?.session_serial ?? null;
  if (serial !== null && serial !== followed.current) {
    if (followed.current !== null) sessions.current += 1;
    followed.current = serial;
  }
  const connection = sessions.current;
  return { connection, following: resumed === connection, onResumed: setResumed };
}

function RemoteSession({ hostId, targetId }: { hostId: string; targetId: string }) {
  const { t } = useI18n();
  const [sendError, setSendError] = useState("");
  const api = useMemo(
    () =>
      new RemoteApi(hostId, targetId, (command, e) =>
        setSendError(t("vm.sendFailed", { command, detail: errorText(e) })),
      ),
    [hostId, targetId],
  );
  const { meta, pushed, lost, setLost, refresh } = useLiveMeta(api);
  const [reconnecting, setReconnecting] = useState(false);
  const [reconnectError, setReconnectError] = useState("");
  const { connection, following, onResumed } = useFollowedSession(lost ? null : meta);
  const autoClipboard = useAutoClipboard(api, pushed, connection);
  const session: SessionState = reconnecting || (!lost && !following) ? "reconnecting" : lost ? "lost" : "connected";
  const [tab, setTab] = useState<Tab>("screen");
  const [opened, setOpened] = useState<ReadonlySet<Tab>>(new Set(["screen"]));
  const [closing, setClosing] = useState("");

  useEffect(() => {
    const off = LOST_EVENTS.map((name) =>
      listen<{ host_id?: string } | null>(name, (p) => {
        if (p?.host_id === hostId) setLost(true);
      }),
    );
    return () => off.forEach((f) => f());
  }, [hostId]);

  const show = (next: Tab) => {
    setTab(next);
    setOpened((s) => (s.has(next) ? s : new Set([...s, next])));
  };

  const reconnect = async () => {
    setReconnecting(true);
    setReconnectError("");
    const last: LastSession | null = meta && {
      addr: meta.addr,
      transport: meta.transport_kind,
      trustAsked: meta.trust_asked === true,
    };
    try {
      const host = await reconnectHost(hostId, last);
      if (host.host_id !== hostId) {
        setReconnectError(t("vm.reconnectOther", { found: host.host_id }));
        return;
      }
      // The new session is followed as soon as the live metadata names it.
      setLost(false);
      refresh();
    } catch (e) {
      setReconnectError(t("vm.reconnectFailed", { detail: describeHostFailure(e, t) }));
    } finally {
      setReconnecting(false);
    }
  };

  // The window's Disconnect ends the session, also one the command line or an agent holds;
  // the window closes with it (the host's windows close as it ends, this one in any case).
  const disconnect = () =>
    api
      .disconnect()
      .then(() => api.closeWindow())
      .then(
        () => {},
        (e) => setClosing(errorText(e)),
      );

  const panel = (name: Tab) => {
    switch (name) {
      case "screen":
        return (
          <ScreenPanel
            api={api}
            meta={meta}
            hostLabel={hostId}
            session={session}
            connection={connection}
            onResumed={onResumed}
          />
        );
      case "terminal":
        return <LazyTerminalPanel api={api} />;
      case "files":
        return <FilesPanel api={api} />;
      case "clipboard":
        return <ClipboardPanel api={api} pushed={pushed?.text ?? null} auto={autoClipboard} />;
      case "tunnels":
        return <TunnelsPanel api={api} />;
    }
  };

  // Panels that keep live state stay mounted once shown; the others come and go.
  const kept = (name: Tab) => name === "screen" || name === "terminal";

  return (
    <main class="vm">
      <header class="vm-header">
        <h1>{t("vm.title")}</h1>
        <span class="muted vm-subject">{targetId ? `${hostId} · ${targetId}` : hostId}</span>
        <div role="tablist" aria-label={t("vm.tabs")}>
          {TABS.map((name) => (
            <button
              type="button"
              role="tab"
              id={`tab-${name}`}
              aria-controls={`panel-${name}`}
              aria-selected={tab === name}
              tabIndex={tab === name ? 0 : -1}
              onClick={() => show(name)}
            >
              {t(`vm.tab.${name}`)}
            </button>
          ))}
        </div>
        <button type="button" class="danger" title={t("vm.closeTitle")} onClick={() => void disconnect()}>
          {t("vm.close")}
        </button>
        <p class="muted vm-close-rule">{t("vm.closeRule")}</p>
      </header>
      {session !== "connected" && (
        <div role="alert" class="banner">
          {t("vm.disconnected")}{" "}
          <button type="button" disabled={reconnecting} onClick={() => void reconnect()}>
            {t("vm.reconnect")}
          </button>
          {reconnectError && <span>{" " + reconnectError}</span>}
        </div>
      )}
      {(sendError || closing) && (
        <p role="alert" class="banner">
          {closing || sendError}
        </p>
      )}
      {TABS.filter((name) => name === tab || (kept(name) && opened.has(name))).map((name) => (
        <section
          key={name}
          id={`panel-${name}`}
          role="tabpanel"
          aria-labelledby={`tab-${name}`}
          class="vm-panel"
          hidden={name !== tab}
        >
          {panel(name)}
        </section>
      ))}
    </main>
  );
}
