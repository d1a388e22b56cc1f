import { describe, expect, it } from "vitest";

import { isHiddenName, pulledName } from "../../src/remote/paths";

describe("file names", () => {
  // As the core saves a pulled file: its rule for the host's name.
  it.each([
    ["report.txt", "report.txt"],
    ["../../notes/report.txt", "report.txt"],
    ["C:\\Users\\u\\a.txt", "a.txt"],
    ["a:b", "a_b"],
    ["tab\there", "tab_here"],
    ["...hidden...", "hidden"],
    [".bashrc", "bashrc"],
    ["  spaced name  ", "spaced name"],
    ["..", "download.bin"],
    ["   ", "download.bin"],
    ["dir/", "download.bin"],
    ["数据.csv", "数据.csv"],
  ])("a pull of %j is saved as %j", (host, saved) => {
    expect(pulledName(host)).toBe(saved);
  });

  it.each([
    [".profile", true],
    [".", true],
    ["profile", false],
    ["a.b", false],
  ])("%j is hidden: %s", (name, hidden) => {
    expect(isHiddenName(name)).toBe(hidden);
  });
});
