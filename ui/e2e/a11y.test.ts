// axe in the real web view, where colour contrast can be judged too: every
// view of the page in both themes, no serious or critical violation.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { waitForText } from "./support/page";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let app: AppSession;
beforeAll(async () => {
  app = await startApp("a11y");
  await waitForText(app.browser, "Connect to a device");
});
afterAll(async () => app?.stop());

async function serious(): Promise<string[]> {
  await app.browser.execute(`${axeSource}; return true;`);
  return app.browser.executeAsync((done: (v: string[]) => void) => {
    const axe = (window as unknown as { axe: { run: (c: Element) => Promise<{ violations: { id: string; impact: string; nodes: { target: string[] }[] }[] }> } }).axe;
    axe.run(document.body).then((r) =>
      done(
        r.violations
          .filter((v) => v.impact === "serious" || v.impact === "critical")
          .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`),
      ),
    );
  });
}

describe("accessibility in the web view", () => {
  it("axe judges contrast here: grey on grey is reported", async () => {
    await app.browser.url("wevi://localhost/index.html");
    await waitForText(app.browser, "Connect to a device");
    await app.browser.execute(() => {
      const p = document.createElement("p");
      p.id = "faint";
      p.textContent = "faint text";
      p.style.cssText = "color:#777;background:#888;font-size:12px";
      document.body.append(p);
    });
    expect((await serious()).some((v) => v.startsWith("color-contrast: #faint"))).toBe(true);
  });

  it.each([
    ["main, dark", "", "dark", "Connect to a device"],
    ["main, light", "", "light", "Connect to a device"],
    ["settings, dark", "?view=settings", "dark", "MCP gateway"],
    ["settings, light", "?view=settings", "light", "MCP gateway"],
    ["host-guard", "?view=host-guard", "dark", "Disconnect"],
    ["crash, dark", "?view=crash&lang=en-US&theme=dark", "dark", "Crash Guard"],
    ["crash, light", "?view=crash&lang=zh-CN&theme=light", "light", "崩溃诊断"],
  ])("%s", async (_name, search, theme, marker) => {
    await app.browser.url(`wevi://localhost/index.html${search}`);
    await waitForText(app.browser, marker);
    // The stored theme applies to every view but the crash dialog, which reads its address.
    await app.browser.execute((t: string) => {
      document.documentElement.dataset.theme = t;
    }, theme);
    expect(await serious()).toEqual([]);
  });
});
