// axe in the real web view, where colour contrast can be judged too: every
// view of the page in both themes, no serious or critical violation.
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { seriousViolations } from "./support/axe";
import { waitForText } from "./support/page";

let app: AppSession;
beforeAll(async () => {
  app = await startApp("a11y");
  await waitForText(app.browser, "Connect to a device");
});
afterAll(async () => app?.stop());

const serious = () => seriousViolations(app.browser);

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

  // Each marker is a text the view shows once its first answers arrived.
  it.each<[string, string, string, RegExp]>([
    ["main, dark", "", "dark", /No saved device yet/],
    ["main, light", "", "light", /No saved device yet/],
    ["settings, dark", "?view=settings", "dark", /Serve AI agents[\s\S]*(No controller is trusted|Revoke)/],
    ["settings, light", "?view=settings", "light", /Serve AI agents[\s\S]*(No controller is trusted|Revoke)/],
    ["host-guard", "?view=host-guard", "dark", /UNAVAILABLE|Controlled by/],
    ["standalone with a bad link", "?view=standalone&uri=nothing", "dark", /launch link cannot be read/],
    ["crash, dark", "?view=crash&lang=en-US&theme=dark", "dark", /No crash report is waiting|UNAVAILABLE|Send report/],
    ["crash, light", "?view=crash&lang=zh-CN&theme=light", "light", /没有待处理的崩溃报告|UNAVAILABLE|发送报告/],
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
