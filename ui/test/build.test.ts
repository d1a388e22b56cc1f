// @vitest-environment node
// The built page as the program embeds it: the entry descriptor names the
// main bundle and its style sheet, the page's one script is the boot loader,
// and the main bundle does not load the boot loader's chunk (a hot bundle
// would otherwise boot a second time).
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

const root = join(__dirname, "..");
let out: string;

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), "wevi-ui-build-"));
  const { build } = await import("vite");
  await build({ root, configFile: join(root, "vite.config.ts"), logLevel: "silent", build: { outDir: out, emptyOutDir: true } });
}, 60_000);
afterAll(() => rmSync(out, { recursive: true, force: true }));

describe("the built UI", () => {
  it("has an entry descriptor naming the main bundle and its style sheet", () => {
    const descriptor = JSON.parse(readFileSync(join(out, "wevi-ui-entry.json"), "utf8"));
    expect(Object.keys(descriptor)).toEqual(["entryJs", "cssFiles"]);
    expect(descriptor.entryJs).toMatch(/^assets\/main-[\w-]+\.js$/);
    expect(descriptor.cssFiles).toHaveLength(1);
    expect(descriptor.cssFiles[0]).toMatch(/^assets\/main-[\w-]+\.css$/);
    const files = readdirSync(join(out, "assets")).map((f) => `assets/${f}`);
    expect(files).toContain(descriptor.entryJs);
    expect(files).toContain(descriptor.cssFiles[0]);
  });

  it("serves one page whose only script is the boot loader, by a relative address", () => {
    const page = readFileSync(join(out, "index.html"), "utf8");
    const scripts = [...page.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0]![1]).toMatch(/src="\.\/assets\/index-[\w-]+\.js"/);
    expect(scripts[0]![2]!.trim()).toBe("");
    expect(page).toContain('<div id="root"></div>');
  });

  it("keeps the main bundle off the boot loader's chunk", () => {
    const page = readFileSync(join(out, "index.html"), "utf8");
    const loader = page.match(/src="\.\/assets\/(index-[\w-]+\.js)"/)![1]!;
    const { entryJs } = JSON.parse(readFileSync(join(out, "wevi-ui-entry.json"), "utf8"));
    const seen = new Set<string>();
    const walk = (file: string) => {
      if (seen.has(file)) return;
      seen.add(file);
      const text = readFileSync(join(out, "assets", file), "utf8");
      for (const m of text.matchAll(/from\s*"\.\/([\w.-]+\.js)"|import\("\.\/([\w.-]+\.js)"\)/g)) walk((m[1] ?? m[2])!);
    };
    walk(entryJs.replace("assets/", ""));
    expect(seen.size).toBeGreaterThan(1);
    expect([...seen]).not.toContain(loader);
  });
});
