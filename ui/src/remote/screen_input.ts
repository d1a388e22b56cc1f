// The user's input on the remote screen element, sent to the host: pointer
// (absolute, or relative while the pointer is locked), buttons, wheel
// notches, keys by their physical position, characters the host's layout
// would not give from that position and committed text of an input method
// as text, and the release of everything held when the element or the
// window loses focus.

import type { RemoteApi } from "./api";
import { HeldKeys, keyText } from "./keyboard";
import { hostButtons, PointerCoalescer, toHostPosition, WheelNotches } from "./pointer";

export type FrameSize = () => { width: number; height: number };

export class ScreenInput {
  private readonly keys = new HeldKeys();
  private readonly pointer: PointerCoalescer;
  private readonly notches = new WheelNotches();
  private buttons = 0;
  private last = { x: 0, y: 0 };

  // `typing` takes the keys: an editable element (a hidden text area), since the web view runs
  // its input method (dead keys, CJK) only for one; it is given the focus for the screen.
  constructor(
    private readonly el: HTMLElement,
    private readonly api: RemoteApi,
    private readonly frameSize: FrameSize,
    private readonly typing: HTMLElement = el,
    schedule?: (cb: () => void) => void,
  ) {
    this.pointer = new PointerCoalescer((relative, buttons, x, y) => api.pointer(relative, buttons, x, y), schedule);
  }

  // Listens until the returned function is called.
  attach(): () => void {
    const el = this.el;
    const listen =
      (target: HTMLElement) =>
      <K extends keyof HTMLElementEventMap>(type: K, fn: (e: HTMLElementEventMap[K]) => void) => {
        target.addEventListener(type, fn as EventListener, { passive: false });
        return () => target.removeEventListener(type, fn as EventListener);
      };
    const on = listen(el);
    const typed = listen(this.typing);
    const onWindowBlur = () => this.releaseAll();
    const onHidden = () => {
      if (document.visibilityState === "hidden") this.releaseAll();
    };
    window.addEventListener("blur", onWindowBlur);
    document.addEventListener("visibilitychange", onHidden);
    const off = [
      on("pointermove", (e) => this.move(e)),
      on("pointerdown", (e) => this.press(e)),
      on("pointerup", (e) => this.press(e)),
      on("wheel", (e) => this.wheel(e)),
      on("contextmenu", (e) => e.preventDefault()),
      typed("keydown", (e) => this.key(e, true)),
      typed("keyup", (e) => this.key(e, false)),
      typed("compositionend", (e) => this.committed(e)),
      typed("input", (e) => this.clearTyped(e as InputEvent)),
      typed("blur", () => this.releaseAll()),
      ...(this.typing !== el ? [on("focus", () => this.typing.focus())] : []),
    ];
    return () => {
      off.forEach((f) => f());
      window.removeEventListener("blur", onWindowBlur);
      document.removeEventListener("visibilitychange", onHidden);
      this.releaseAll();
    };
  }

  private locked(): boolean {
    return document.pointerLockElement === this.el;
  }

  private position(e: MouseEvent): { x: number; y: number } {
    const { width, height } = this.frameSize();
    this.last = toHostPosition(e.clientX, e.clientY, this.el.getBoundingClientRect(), width, height);
    return this.last;
  }

  private move(e: PointerEvent): void {
    this.buttons = hostButtons(e.buttons);
    if (this.locked()) {
      this.pointer.moveBy(e.movementX, e.movementY, this.buttons);
    } else {
      const p = this.position(e);
      this.pointer.moveTo(p.x, p.y, this.buttons);
    }
  }

  private press(e: PointerEvent): void {
    e.preventDefault();
    if (e.type === "pointerdown") {
      this.typing.focus();
      this.el.setPointerCapture?.(e.pointerId);
    }
    this.buttons = hostButtons(e.buttons);
    if (this.locked()) {
      this.pointer.pressRelative(this.buttons);
    } else {
      const p = this.position(e);
      this.pointer.pressAt(p.x, p.y, this.buttons);
    }
  }

  private wheel(e: WheelEvent): void {
    e.preventDefault();
    const w = this.notches.add(e);
    if (w.dx !== 0 || w.dy !== 0) this.api.wheel(true, w.dx, w.dy);
  }

  private key(e: KeyboardEvent, pressed: boolean): void {
    // Keys that feed an input method come back as committed text; WebKitGTK names a dead key
    // that starts a composition "Unidentified", and one without an input method "Dead".
    if (e.isComposing || e.key === "Process" || e.key === "Unidentified" || e.key === "Dead") return;
    const text = pressed ? keyText(e) : undefined;
    if (text !== undefined) {
      e.preventDefault();
      this.type(text);
      return;
    }
    const k = this.keys.key(e.code, pressed, e.repeat);
    if (!k && !pressed) return;
    e.preventDefault();
    if (k) this.api.hidKey(k.usage, k.pressed, k.modifiers);
  }

  private committed(e: CompositionEvent): void {
    if (e.data) this.type(e.data);
    this.clearTyped();
  }

  // What the input method wrote into the text area has been sent; it is not kept.
  private clearTyped(e?: InputEvent): void {
    if (e?.isComposing) return;
    if (this.typing instanceof HTMLTextAreaElement) this.typing.value = "";
  }

  // Text goes the way of the "Text to type" box, with no modifier of ours held on the host meanwhile.
  private type(text: string): void {
    const { lift, restore } = this.keys.aroundText();
    for (const k of lift) this.api.hidKey(k.usage, k.pressed, k.modifiers);
    this.api.text(text);
    for (const k of restore) this.api.hidKey(k.usage, k.pressed, k.modifiers);
  }

  // Lets go of every key and button held on the host.
  releaseAll(): void {
    const held = this.keys.size > 0 || this.buttons !== 0;
    for (const k of this.keys.releaseAll()) this.api.hidKey(k.usage, false, k.modifiers);
    this.pointer.flush();
    if (this.buttons !== 0) {
      this.buttons = 0;
      this.api.pointer(false, 0, this.last.x, this.last.y);
    }
    if (held) this.api.releaseModifiers().catch(() => {});
  }
}
