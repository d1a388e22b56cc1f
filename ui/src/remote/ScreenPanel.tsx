// The remote screen: the canvas with the newest frame, its toolbar (quality,
// key frame, cursor capture, pointer lock, key combinations, typed text),
// the host's displays (DisplayControls.tsx) and the status line
// (status_line.ts): the session's state, and while the host is connected the
// stream's with the rate of pictures painted.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import { useI18n } from "../i18n/i18n";
import { errorText } from "../ipc/invoke";
import type { LiveMeta, RemoteApi } from "./api";
import { DisplayControls } from "./DisplayControls";
import { canvasSurface } from "./painter";
import { KEY_COMBOS, QUALITY_PRESETS } from "./presets";
import { ScreenInput } from "./screen_input";
import { PaintRate, statusParts, type SessionState } from "./status_line";
import { takeBegunStream } from "./begun_stream";
import { StreamController, type StreamStatus } from "./stream";

// `connection` counts the new sessions of the window's host: each one subscribes
// the new client in the same stream, and `onResumed` is told its count once it has.
type Props = {
  api: RemoteApi;
  meta: LiveMeta | null;
  hostLabel: string;
  session: SessionState;
  connection: number;
  onResumed: (connection: number) => void;
};

// How often the status line's rate is read again.
const RATE_TICK_MS = 1000;

export function ScreenPanel({ api, meta, hostLabel, session, connection, onResumed }: Props) {
  const { t } = useI18n();
  const canvas = useRef<HTMLCanvasElement>(null);
  const typing = useRef<HTMLTextAreaElement>(null);
  const stream = useRef<StreamController | null>(null);
  const [rate] = useState(() => new PaintRate(performance.now()));
  const frame = useRef({ width: 0, height: 0 });
  const [status, setStatus] = useState<{ s: StreamStatus; detail?: string }>({ s: "starting" });
  const [fps, setFps] = useState(0);
  const [note, setNote] = useState("");
  const [locked, setLocked] = useState(false);
  const [capture, setCapture] = useState(false);
  const [combo, setCombo] = useState<string>(KEY_COMBOS[0]);
  const [text, setText] = useState("");

  // The stream starts as the canvas is laid out, not after the window's first paint (an
  // effect's turn, which in a new window comes tens of milliseconds later): the screen is
  // what the window was opened for.
  useLayoutEffect(() => {
    const el = canvas.current!;
    const s = new StreamController(
      api,
      canvasSurface(el),
      {
        onStatus: (st, detail) => setStatus({ s: st, detail }),
        onFrameSize: (width, height) => {
          frame.current = { width, height };
          el.dataset.frameSize = `${width}x${height}`;
        },
        onCursor: () => {},
        onPainted: () => rate.painted(performance.now()),
      },
      { begun: takeBegunStream(api.hostId, api.targetId) },
    );
    stream.current = s;
    rate.restart(performance.now());
    void s.start();
    const detach = new ScreenInput(el, api, () => frame.current, typing.current!).attach();
    // Painted frames per second, and the counters on the element for whoever reads the page.
    const tick = setInterval(() => {
      setFps(rate.perSecond(performance.now()));
      el.dataset.framesReceived = String(s.stats.received);
      el.dataset.framesPainted = String(s.stats.painted);
    }, RATE_TICK_MS);
    const onLockChange = () => {
      const on = document.pointerLockElement === el;
      setLocked(on);
      if (!on) void api.pointerLock(false).catch(() => {});
    };
    document.addEventListener("pointerlockchange", onLockChange);
    // The program lets a held pointer go when its window loses the focus; the button follows.
    const onBlur = () => {
      document.exitPointerLock?.();
      setLocked(false);
    };
    window.addEventListener("blur", onBlur);
    return () => {
      clearInterval(tick);
      document.removeEventListener("pointerlockchange", onLockChange);
      window.removeEventListener("blur", onBlur);
      detach();
      void s.stop();
    };
  }, [api]);

  useEffect(() => {
    if (connection === 0) return;
    rate.restart(performance.now());
    setFps(0);
    void stream.current?.resume().finally(() => onResumed(connection));
  }, [connection]);

  const act = (p: Promise<unknown>, ok?: (v: unknown) => string) =>
    p.then(
      (v) => setNote(ok ? ok(v) : ""),
      (e) => setNote(errorText(e)),
    );

  const unlockPointer = () => {
    document.exitPointerLock?.();
    setLocked(false);
    return api.pointerLock(false);
  };

  // The native lock holds the pointer at the window's middle, grabbed and hidden; a grab
  // another program holds is refused, and the button stays unlocked. The page's own lock is
  // asked for only after it: taken first, WebKit's grab made the native one fail.
  const togglePointerLock = () => {
    const el = canvas.current!;
    if (locked) {
      void act(unlockPointer());
      return;
    }
    el.focus();
    setLocked(true);
    void act(api.pointerLock(true), (held) => {
      if (!held) {
        void unlockPointer().catch(() => {});
        return t("vm.pointerLockRefused");
      }
      el.requestPointerLock?.();
      return "";
    });
  };

  // A host that is gone lets the pointer go: the banner's Reconnect must be reachable.
  useEffect(() => {
    if (session !== "connected" && locked) void unlockPointer().catch(() => {});
  }, [session]);

  const toggleCapture = (on: boolean) => {
    setCapture(on);
    void act(api.setCursorCapture(on));
  };

  const line = statusParts({ session, stream: status.s, detail: status.detail, fps, meta }, t);
  const cursor = capture || !meta || !meta.cursor_visible ? "none" : meta.cursor_css;

  return (
    <div class="screen">
      <div class="toolbar" role="toolbar" aria-label={t("vm.tab.screen")}>
        <label>
          {t("vm.quality")}{" "}
          <select onChange={(e) => void act(api.setQuality(e.currentTarget.value))}>
            {QUALITY_PRESETS.map((p) => (
              <option value={p}>{t(`vm.quality.${p}`)}</option>
            ))}
          </select>
        </label>
        <button type="button" onClick={() => stream.current?.requestKeyframe()}>
          {t("vm.keyframe")}
        </button>
        <label>
          <input type="checkbox" checked={capture} onChange={(e) => toggleCapture(e.currentTarget.checked)} />{" "}
          {t("vm.captureCursor")}
        </label>
        <button type="button" aria-pressed={locked} onClick={togglePointerLock}>
          {locked ? t("vm.pointerUnlock") : t("vm.pointerLock")}
        </button>
        <label>
          {t("vm.combo")}{" "}
          <select value={combo} onChange={(e) => setCombo(e.currentTarget.value)}>
            {KEY_COMBOS.map((c) => (
              <option value={c}>{t(`vm.combo.${c}`)}</option>
            ))}
          </select>
        </label>
        <button type="button" onClick={() => void act(api.keyCombo(combo), (detail) => String(detail))}>
          {t("vm.combo.send")}
        </button>
        <form
          class="type-text"
          onSubmit={(e) => {
            e.preventDefault();
            if (text) api.text(text);
            setText("");
          }}
        >
          <label>
            {t("vm.text")} <input value={text} onInput={(e) => setText(e.currentTarget.value)} />
          </label>
          <button type="submit">{t("vm.text.send")}</button>
        </form>
      </div>
      <DisplayControls api={api} onNote={setNote} />
      <canvas
        ref={canvas}
        class="screen-canvas"
        tabIndex={0}
        role="application"
        aria-label={t("vm.canvas", { host: hostLabel })}
        style={{ cursor }}
      />
      {/* Takes the keys for the screen: the web view composes input (dead keys, CJK) only for an editable element. */}
      <textarea ref={typing} class="screen-keys" tabIndex={-1} aria-label={t("vm.canvas", { host: hostLabel })} />
      <p class="status" role="status">
        {line.map((part, i) => (
          <span>{i === 0 ? part : " · " + part}</span>
        ))}
        {note && <span class="note">{" · " + note}</span>}
      </p>
    </div>
  );
}
