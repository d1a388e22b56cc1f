// The remote screen: the canvas with the newest frame, its toolbar (quality,
// key frame, cursor capture, pointer lock, key combinations, typed text)
// and the stream's status line.
import { useEffect, useRef, useState } from "preact/hooks";

import { useI18n } from "../i18n/i18n";
import { errorText } from "../ipc/invoke";
import type { LiveMeta, RemoteApi } from "./api";
import { canvasSurface } from "./painter";
import { KEY_COMBOS, QUALITY_PRESETS } from "./presets";
import { ScreenInput } from "./screen_input";
import { StreamController, type StreamStatus } from "./stream";

type Props = { api: RemoteApi; meta: LiveMeta | null; hostLabel: string };

export function ScreenPanel({ api, meta, hostLabel }: Props) {
  const { t } = useI18n();
  const canvas = useRef<HTMLCanvasElement>(null);
  const typing = useRef<HTMLTextAreaElement>(null);
  const stream = useRef<StreamController | null>(null);
  const frame = useRef({ width: 0, height: 0 });
  const [status, setStatus] = useState<{ s: StreamStatus; detail?: string }>({ s: "starting" });
  const [fps, setFps] = useState(0);
  const [note, setNote] = useState("");
  const [locked, setLocked] = useState(false);
  const [capture, setCapture] = useState(false);
  const [combo, setCombo] = useState<string>(KEY_COMBOS[0]);
  const [text, setText] = useState("");

  useEffect(() => {
    const el = canvas.current!;
    const s = new StreamController(api, canvasSurface(el), {
      onStatus: (st, detail) => setStatus({ s: st, detail }),
      onFrameSize: (width, height) => {
        frame.current = { width, height };
        el.dataset.frameSize = `${width}x${height}`;
      },
      onCursor: () => {},
    });
    stream.current = s;
    void s.start();
    const detach = new ScreenInput(el, api, () => frame.current, typing.current!).attach();
    // Painted frames per second, and the counters on the element for whoever reads the page.
    let painted = 0;
    const tick = setInterval(() => {
      setFps(s.stats.painted - painted);
      painted = s.stats.painted;
      el.dataset.framesReceived = String(s.stats.received);
      el.dataset.framesPainted = String(s.stats.painted);
    }, 1000);
    const onLockChange = () => {
      const on = document.pointerLockElement === el;
      setLocked(on);
      if (!on) void api.pointerLock(false).catch(() => {});
    };
    document.addEventListener("pointerlockchange", onLockChange);
    return () => {
      clearInterval(tick);
      document.removeEventListener("pointerlockchange", onLockChange);
      detach();
      void s.stop();
    };
  }, [api]);

  const act = (p: Promise<unknown>, ok?: (v: unknown) => string) =>
    p.then(
      (v) => setNote(ok ? ok(v) : ""),
      (e) => setNote(errorText(e)),
    );

  const togglePointerLock = () => {
    const el = canvas.current!;
    if (locked) {
      document.exitPointerLock?.();
      setLocked(false);
      void act(api.pointerLock(false));
      return;
    }
    el.focus();
    el.requestPointerLock?.();
    setLocked(true);
    void act(api.pointerLock(true));
  };

  const toggleCapture = (on: boolean) => {
    setCapture(on);
    void act(api.setCursorCapture(on));
  };

  const statusText =
    status.s === "failed" ? t("vm.status.failed", { detail: status.detail ?? "" }) : t(`vm.status.${status.s}`);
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
        <span>{statusText}</span>
        {meta && (
          <span>
            {" · "}
            {t("vm.stats", { fps, rtt: meta.live_rtt_ms, transport: meta.transport_kind })}
          </span>
        )}
        {note && <span class="note">{" · " + note}</span>}
      </p>
    </div>
  );
}
