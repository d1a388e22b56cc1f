// Rules over the UI's own sources: host-supplied text never becomes HTML,
// nothing is kept in web storage, nothing is written to the console, and
// the page runs no inline script (the content policy would refuse it).
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";

import { describe, expect, it } from "vitest";

const root = join(__dirname, "..");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

const banned: [string, RegExp][] = [
  ["innerHTML", /\b(inner|outer)HTML\b/],
  ["dangerouslySetInnerHTML", /dangerouslySetInnerHTML/],
  ["insertAdjacentHTML", /insertAdjacentHTML/],
  ["document.write", /document\.write/],
  ["web storage", /\b(localStorage|sessionStorage|indexedDB)\b/],
  ["console output", /\bconsole\.(log|info|debug|warn|error|trace)\b/],
  ["eval", /\beval\(|new Function\(/],
];

describe("the UI's sources", () => {
  const files = sources(join(root, "src"));

  it("exist", () => {
    expect(files.length).toBeGreaterThan(0);
  });

  it.each(banned)("use no %s", (_name, pattern) => {
    const hits = files.filter((f) => pattern.test(readFileSync(f, "utf8"))).map((f) => relative(root, f));
    expect(hits).toEqual([]);
  });

  it("the page has one external module script and no inline script or handler", () => {
    const page = readFileSync(join(root, "index.html"), "utf8");
    const scripts = [...page.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0]![1]).toMatch(/type="module"/);
    expect(scripts[0]![1]).toMatch(/src="/);
    expect(scripts[0]![2]!.trim()).toBe("");
    expect(page).not.toMatch(/\son[a-z]+=/i);
  });
});
