import { describe, expect, it } from "vitest";

import { HeldKeys, hidUsage } from "../../src/remote/keyboard";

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
