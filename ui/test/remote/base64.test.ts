import { describe, expect, it } from "vitest";

import { base64ToBytes, bytesToBase64, textToBase64 } from "../../src/remote/base64";

describe("base64 of the bytes that cross the IPC", () => {
  it.each([0, 1, 2, 3, 4, 5, 0x3000 - 1, 0x3000, 0x3000 + 1, 100_000])("round trip of %i bytes", (n) => {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 131 + 7) & 0xff);
    const text = bytesToBase64(bytes);
    expect(text).toBe(Buffer.from(bytes).toString("base64"));
    expect(base64ToBytes(text)).toEqual(bytes);
  });

  it.each([
    ["unpadded", "aGk", "hi"],
    ["line breaks", "aGVs\nbG8=", "hello"],
    ["empty", "", ""],
  ])("reads %s text", (_what, text, want) => {
    expect(new TextDecoder().decode(base64ToBytes(text))).toBe(want);
  });

  it.each(["a*b", "aé==", "a-b_"])("refuses %j", (text) => {
    expect(() => base64ToBytes(text)).toThrow();
  });

  it("encodes text as UTF-8", () => {
    expect(textToBase64("终端 ✓")).toBe(Buffer.from("终端 ✓", "utf8").toString("base64"));
  });
});
