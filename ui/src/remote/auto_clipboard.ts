// The automatic clipboard of a remote window. While it is on, the host pushes
// text copied there (the live metadata brings it) and it goes into this
// computer's clipboard; this computer's clipboard is read every 1.2 s and,
// when it holds new text, set on the host. The host does not echo the text
// set on it, and the text written here is taken as known, so nothing goes
// round. One step at a time, and a read of this computer's clipboard that was
// under way when the host's text came is dropped: sent, it would put the old
// text on the host while the host's newer text is written here.
//
// It lives with the window, not with the clipboard tab, so it goes on while
// the screen is shown.
import { useEffect, useRef, useState } from "preact/hooks";

import { errorText } from "../ipc/invoke";
import type { RemoteApi } from "./api";

// As often as the host looks at its own clipboard.
export const LOCAL_CLIPBOARD_MS = 1200;

// Text the host pushed, with the live metadata's number, so that the same
// text pushed again counts again.
export type Pushed = { text: string; seq: number };

export class AutoClipboard {
  private on = false;
  // The text both clipboards are known to hold.
  private known: string | null = null;
  private steps: Promise<void> = Promise.resolve();
  private readPending = false;
  // Counts the host's texts, so that a read can tell one came while it ran.
  private hostTexts = 0;
  private timer: ReturnType<typeof setInterval> | undefined;

  constructor(
    private readonly api: RemoteApi,
    private readonly failed: (detail: string) => void,
  ) {}

  get enabled() {
    return this.on;
  }

  // Switches the host's side first; this computer's text at that moment counts as known.
  async start() {
    if (this.on) return;
    await this.api.setAutoClipboard(true);
    this.on = true;
    this.known = null;
    this.step(async () => {
      this.known = await this.api.readLocalClipboard();
    });
    this.timer = setInterval(() => this.readLocal(), LOCAL_CLIPBOARD_MS);
  }

  async stop() {
    this.halt();
    await this.api.setAutoClipboard(false);
  }

  // A new session of the window's host starts with the switch off: it is switched on there again.
  async resume() {
    if (this.on) await this.api.setAutoClipboard(true);
  }

  // Ends the local side only (the window goes away).
  halt() {
    this.on = false;
    clearInterval(this.timer);
    this.timer = undefined;
  }

  hostCopied(text: string) {
    if (!this.on || text === "") return;
    this.hostTexts++;
    this.step(async () => {
      this.known = text;
      await this.api.writeLocalClipboard(text);
    });
  }

  private readLocal() {
    if (this.readPending) return;
    this.readPending = true;
    this.step(async () => {
      try {
        const before = this.hostTexts;
        const text = await this.api.readLocalClipboard();
        if (!this.on || before !== this.hostTexts || text === "" || text === this.known) return;
        this.known = text;
        await this.api.setRemoteClipboard(text);
      } finally {
        this.readPending = false;
      }
    });
  }

  private step(work: () => Promise<void>) {
    this.steps = this.steps.then(work).catch((e) => this.failed(errorText(e)));
  }
}

// The window's automatic clipboard: whether it is on, the switch, and the
// newest failure (switching, reading or writing a clipboard). `connection`
// counts the reconnects of the window's host.
export function useAutoClipboard(api: RemoteApi, pushed: Pushed | null, connection: number) {
  const [on, setOn] = useState(false);
  // While the host's side is being switched: the switch waits, so that it shows what holds.
  const [turning, setTurning] = useState(false);
  const [note, setNote] = useState("");
  const sync = useRef<AutoClipboard | null>(null);
  useEffect(() => {
    const s = new AutoClipboard(api, setNote);
    sync.current = s;
    setOn(false);
    return () => s.halt();
  }, [api]);
  useEffect(() => {
    if (pushed) sync.current?.hostCopied(pushed.text);
  }, [pushed]);
  useEffect(() => {
    if (connection > 0) sync.current?.resume().catch((e) => setNote(errorText(e)));
  }, [connection]);
  const turn = async (next: boolean) => {
    const s = sync.current;
    if (!s) return;
    setNote("");
    setTurning(true);
    try {
      await (next ? s.start() : s.stop());
    } catch (e) {
      setNote(errorText(e));
    }
    setOn(s.enabled);
    setTurning(false);
  };
  return { on, turning, turn, note };
}
