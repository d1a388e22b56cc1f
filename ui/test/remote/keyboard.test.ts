import { describe, expect, it } from "vitest";

import { HeldKeys, hidUsage, keyText, usCharacter } from "../../src/remote/keyboard";

describe("physical keys as HID usages", () => {
  it.each([
    ["KeyA", 0x04],
    ["KeyZ", 0x1d],
    ["Digit1", 0x1e],
    ["Digit9", 0x26],
    ["Digit0", 0x27],
    ["Enter", 0x28],
    ["Escape", 0x29],
    ["Space", 0x2c],
    ["F1", 0x3a],
    ["F12", 0x45],
    ["F13", 0x68],
    ["F24", 0x73],
    ["ArrowUp", 0x52],
    ["Numpad1", 0x59],
    ["Numpad0", 0x62],
    ["ControlLeft", 0xe0],
    ["ShiftRight", 0xe5],
    ["MetaLeft", 0xe3],
    ["OSRight", 0xe7],
  ])("%s is 0x%s", (code, usage) => {
    expect(hidUsage(code)).toBe(usage);
  });

  it.each(["", "F0", "F25", "KeyAA", "Fn", "Unidentified"])("%j has none", (code) => {
    expect(hidUsage(code)).toBeUndefined();
  });
});

describe("keys held on the host", () => {
  it("carries the modifier bits held after each event", () => {
    const k = new HeldKeys();
    expect(k.key("ShiftLeft", true)).toEqual({ usage: 0xe1, pressed: true, modifiers: 0x02 });
    expect(k.key("ControlRight", true)).toEqual({ usage: 0xe4, pressed: true, modifiers: 0x12 });
    expect(k.key("KeyA", true)).toEqual({ usage: 0x04, pressed: true, modifiers: 0x12 });
    expect(k.key("KeyA", false)).toEqual({ usage: 0x04, pressed: false, modifiers: 0x12 });
    expect(k.key("ShiftLeft", false)).toEqual({ usage: 0xe1, pressed: false, modifiers: 0x10 });
  });

  it("sends an auto-repeat of a held key not again, and a release of a key not held not at all", () => {
    const k = new HeldKeys();
    expect(k.key("KeyB", true)).toBeDefined();
    expect(k.key("KeyB", true, true)).toBeUndefined();
    expect(k.key("KeyC", false)).toBeUndefined();
  });

  it("releases everything held, ordinary keys first, and forgets it", () => {
    const k = new HeldKeys();
    k.key("AltLeft", true);
    k.key("KeyX", true);
    k.key("MetaRight", true);
    expect(k.releaseAll()).toEqual([
      { usage: 0x1b, pressed: false, modifiers: 0x84 },
      { usage: 0xe2, pressed: false, modifiers: 0x80 },
      { usage: 0xe7, pressed: false, modifiers: 0 },
    ]);
    expect(k.size).toBe(0);
    expect(k.releaseAll()).toEqual([]);
  });
});

describe("keys that go as text", () => {
  type Mods = { shift?: boolean; ctrl?: boolean; alt?: boolean; meta?: boolean; caps?: boolean };
  const down = (key: string, code: string, mods: Mods = {}) => ({
    key,
    code,
    shiftKey: !!mods.shift,
    ctrlKey: !!mods.ctrl,
    altKey: !!mods.alt,
    metaKey: !!mods.meta,
    getModifierState: (m: string) => m === "CapsLock" && !!mods.caps,
  });

  it.each([
    // Characters the US layout has nowhere, from a key a keyboard map gave them.
    ["é from an unknown key", down("é", "Unidentified"), "é"],
    ["€ with AltGr on a German layout", down("€", "KeyE"), "€"],
    ["a CJK character", down("中", "Unidentified"), "中"],
    // A German layout's characters where the US one has others.
    ["ö where US has ;", down("ö", "Semicolon"), "ö"],
    ["z where US has y", down("z", "KeyY"), "z"],
    ["Z with Shift where US has Y", down("Z", "KeyY", { shift: true }), "Z"],
    ["? with Shift where US has _", down("?", "Minus", { shift: true }), "?"],
    // What the US layout gives from that key stays a key.
    ["a", down("a", "KeyA"), undefined],
    ["A with Shift", down("A", "KeyA", { shift: true }), undefined],
    ["A with Caps Lock", down("A", "KeyA", { caps: true }), undefined],
    ["! with Shift", down("!", "Digit1", { shift: true }), undefined],
    ["the space bar", down(" ", "Space"), undefined],
    ["7 on the number pad", down("7", "Numpad7"), undefined],
    // Shortcuts, keys without a character, held modifiers.
    ["Ctrl+ö", down("ö", "Semicolon", { ctrl: true }), undefined],
    ["Alt+é", down("é", "Unidentified", { alt: true }), undefined],
    ["Super+z", down("z", "KeyY", { meta: true }), undefined],
    ["Enter", down("Enter", "Enter"), undefined],
    ["F5", down("F5", "F5"), undefined],
    ["an arrow", down("ArrowLeft", "ArrowLeft"), undefined],
    ["Shift itself", down("Shift", "ShiftLeft", { shift: true }), undefined],
    ["a dead key", down("Dead", "Equal"), undefined],
    ["an unknown key", down("Unidentified", "Unidentified"), undefined],
  ])("%s", (_what, e, want) => {
    expect(keyText(e)).toBe(want);
  });

  it("knows the US layout's characters by position, Caps Lock turning letters only", () => {
    expect(usCharacter("KeyQ", false)).toBe("q");
    expect(usCharacter("KeyQ", true, true)).toBe("q");
    expect(usCharacter("Quote", true)).toBe('"');
    expect(usCharacter("Digit2", true, true)).toBe("@");
    expect(usCharacter("Backslash", false)).toBe("\\");
    expect(usCharacter("F1", false)).toBeUndefined();
  });

  it("lets the held modifiers go around text and presses them again after", () => {
    const k = new HeldKeys();
    k.key("ShiftLeft", true);
    k.key("AltRight", true);
    k.key("KeyW", true);
    expect(k.aroundText()).toEqual({
      lift: [
        { usage: 0xe1, pressed: false, modifiers: 0x40 },
        { usage: 0xe6, pressed: false, modifiers: 0 },
      ],
      restore: [
        { usage: 0xe1, pressed: true, modifiers: 0x02 },
        { usage: 0xe6, pressed: true, modifiers: 0x42 },
      ],
    });
    // Still held: released on blur as before.
    expect(k.size).toBe(3);
    expect(new HeldKeys().aroundText()).toEqual({ lift: [], restore: [] });
  });
});
