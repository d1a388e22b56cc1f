// axe in the real web view, where colour contrast can be judged too: the
// serious and critical violations on the current page, as "rule: targets".
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

import type { Browser } from "./app";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

export async function seriousViolations(browser: Browser): Promise<string[]> {
  await browser.execute(`${axeSource}; return true;`);
  return browser.executeAsync((done: (v: string[]) => void) => {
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
