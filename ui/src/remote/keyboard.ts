// Keys for a remote screen: a DOM `KeyboardEvent.code` (the physical key,
// whatever the layout) as a USB HID keyboard usage; which keys go as text
// instead (a character the host's layout would not give from that
// position); and the keys held, so that every key pressed on the host is
// released again, modifiers above all.

const named: Record<string, number> = {
  Enter: 0x28, Escape: 0x29, Backspace: 0x2a, Tab: 0x2b, Space: 0x2c, Minus: 0x2d, Equal: 0x2e,
  BracketLeft: 0x2f, BracketRight: 0x30, Backslash: 0x31, IntlHash: 0x32, Semicolon: 0x33, Quote: 0x34,
  Backquote: 0x35, Comma: 0x36, Period: 0x37, Slash: 0x38, CapsLock: 0x39,
  PrintScreen: 0x46, ScrollLock: 0x47, Pause: 0x48, Insert: 0x49, Home: 0x4a, PageUp: 0x4b, Delete: 0x4c,
  End: 0x4d, PageDown: 0x4e, ArrowRight: 0x4f, ArrowLeft: 0x50, ArrowDown: 0x51, ArrowUp: 0x52,
  NumLock: 0x53, NumpadDivide: 0x54, NumpadMultiply: 0x55, NumpadSubtract: 0x56, NumpadAdd: 0x57,
  NumpadEnter: 0x58, Numpad0: 0x62, NumpadDecimal: 0x63, IntlBackslash: 0x64, ContextMenu: 0x65,
  Power: 0x66, NumpadEqual: 0x67, AudioVolumeMute: 0x7f, AudioVolumeUp: 0x80, AudioVolumeDown: 0x81,
  NumpadComma: 0x85, IntlRo: 0x87, KanaMode: 0x88, IntlYen: 0x89, Convert: 0x8a, NonConvert: 0x8b,
  Lang1: 0x90, Lang2: 0x91,
  ControlLeft: 0xe0, ShiftLeft: 0xe1, AltLeft: 0xe2, MetaLeft: 0xe3,
  ControlRight: 0xe4, ShiftRight: 0xe5, AltRight: 0xe6, MetaRight: 0xe7,
  OSLeft: 0xe3, OSRight: 0xe7,
};

export function hidUsage(code: string): number | undefined {
  if (code in named) return named[code];
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return 0x04 + m[1].charCodeAt(0) - 65;
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1] === "0" ? 0x27 : 0x1e + Number(m[1]) - 1;
  m = /^Numpad([1-9])$/.exec(code);
  if (m) return 0x59 + Number(m[1]) - 1;
  m = /^F([0-9]{1,2})$/.exec(code);
  if (m) {
    const n = Number(m[1]);
    if (n >= 1 && n <= 12) return 0x3a + n - 1;
    if (n >= 13 && n <= 24) return 0x68 + n - 13;
  }
  return undefined;
}

// Usages 224..231 are the modifiers; each owns one bit of the modifier byte.
export const isModifier = (usage: number) => usage >= 0xe0 && usage <= 0xe7;
const modifierBit = (usage: number) => 1 << (usage - 0xe0);

export type HidKeyEvent = { usage: number; pressed: boolean; modifiers: number };

export class HeldKeys {
  private readonly held = new Set<number>();

  // The key event to send for a DOM key going down or up; none for a key
  // without a usage, an auto-repeat, or a release of a key not held here.
  key(code: string, pressed: boolean, repeat = false): HidKeyEvent | undefined {
    const usage = hidUsage(code);
    if (usage === undefined) return undefined;
    if (pressed) {
      if (repeat && this.held.has(usage)) return undefined;
      this.held.add(usage);
    } else {
      if (!this.held.delete(usage)) return undefined;
    }
    return { usage, pressed, modifiers: this.modifiers() };
  }

  modifiers(): number {
    let bits = 0;
    for (const u of this.held) if (isModifier(u)) bits |= modifierBit(u);
    return bits;
  }

  // The modifiers held, let go and pressed again around text, which the host
  // types with modifiers of its own choosing: a Shift or AltGr held here
  // would otherwise change or hold what it types.
  aroundText(): { lift: HidKeyEvent[]; restore: HidKeyEvent[] } {
    const mods = [...this.held].filter(isModifier).sort((a, b) => a - b);
    let bits = this.modifiers();
    const lift = mods.map((usage) => {
      bits &= ~modifierBit(usage);
      return { usage, pressed: false, modifiers: bits };
    });
    const restore = mods.map((usage) => {
      bits |= modifierBit(usage);
      return { usage, pressed: true, modifiers: bits };
    });
    return { lift, restore };
  }

  get size(): number {
    return this.held.size;
  }

  // Releases for every held key, ordinary keys before modifiers, and forgets them.
  releaseAll(): HidKeyEvent[] {
    const order = [...this.held].sort((a, b) => Number(isModifier(a)) - Number(isModifier(b)));
    return order.map((usage) => {
      this.held.delete(usage);
      return { usage, pressed: false, modifiers: this.modifiers() };
    });
  }
}

// What the host gives from a position: it turns a key's usage into the US
// layout's character there (whatever its own layout), unshifted and shifted.
const usLayout: Record<string, string> = {
  Backquote: "`~", Digit1: "1!", Digit2: "2@", Digit3: "3#", Digit4: "4$", Digit5: "5%", Digit6: "6^",
  Digit7: "7&", Digit8: "8*", Digit9: "9(", Digit0: "0)", Minus: "-_", Equal: "=+", BracketLeft: "[{",
  BracketRight: "]}", Backslash: "\\|", Semicolon: ";:", Quote: "'\"", Comma: ",<", Period: ".>", Slash: "/?",
  IntlBackslash: "<>", Space: "  ", NumpadDivide: "//", NumpadMultiply: "**", NumpadSubtract: "--",
  NumpadAdd: "++", NumpadDecimal: "..",
};

// The character the US layout gives from `code` (Caps Lock turns letters only), if any.
export function usCharacter(code: string, shift: boolean, capsLock = false): string | undefined {
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter) return shift !== capsLock ? letter[1] : letter[1].toLowerCase();
  const digit = /^Numpad([0-9])$/.exec(code);
  if (digit) return digit[1];
  const pair = usLayout[code];
  return pair === undefined ? undefined : pair[shift ? 1 : 0];
}

export type TypedKey = Pick<
  KeyboardEvent,
  "key" | "code" | "shiftKey" | "ctrlKey" | "altKey" | "metaKey" | "getModifierState"
>;

// The text a key down gives, when it goes as text rather than as a key: a
// printable character that the host's layout would not give from the same
// position (a character not on the US layout, or a controller layout that
// puts another one there). Keys with Ctrl, Alt or Super are shortcuts and
// stay keys, as do keys without a character (function, navigation, modifier
// and dead keys) and characters the host gives from that key anyway, so
// that keys held in games stay held.
export function keyText(e: TypedKey): string | undefined {
  if (e.ctrlKey || e.altKey || e.metaKey) return undefined;
  const chars = [...e.key];
  if (chars.length !== 1) return undefined;
  const c = chars[0].codePointAt(0)!;
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return undefined;
  return usCharacter(e.code, e.shiftKey, e.getModifierState("CapsLock")) === e.key ? undefined : e.key;
}
