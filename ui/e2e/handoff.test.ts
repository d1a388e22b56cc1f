// Launch links and package files named on the program's command line, as a
// file manager or a browser starts it: given to the first instance, they
// wait until its main window takes them; given to a second `wevi-remote`,
// they are handed over to the running window. A link connects our host (its
// access code typed into the host's prompt) and opens the target it names in
// a remote window (closing that window ends the session, so each link
// connects anew); packages wait in the main window's card in the order they came,
// and one is installed on the connected host.
import { spawnSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession, type Browser } from "./support/app";
import { seriousViolations } from "./support/axe";
import { childEnv, programs } from "./support/env";
import { startHost, type Host } from "./support/host";
import { appWindows, bodyText, button, byLabel, closeWindowOnto, waitForText } from "./support/page";
import { describeWindows, switchToWindow } from "./support/remote_window";

const fixtures = join(dirname(fileURLToPath(import.meta.url)), "../../tests/apk/inspect/fixtures");
const labels = join(fixtures, "labels.apk");
const runner = join(fixtures, "runner.apk");

let app: AppSession;
let host: Host;
let main: string;

function linkTo(host: Host): string {
  return (
    `weviremote://launch?host=${host.hostId}&addr=127.0.0.1%3A${host.port}` +
    "&target=display-0&pkg=com.example.labels&standalone=0&title=Labels"
  );
}

// A second instance in the window's data directory: it hands its arguments
// over to the running one and ends.
function secondInstance(...args: string[]) {
  const r = spawnSync(programs.program(), args, {
    env: childEnv({ ...app.home.env, DISPLAY: app.display.name }),
    timeout: 60_000,
    encoding: "utf8",
  });
  expect(r.status, `wevi-remote ${args.join(" ")}: ${r.stdout}${r.stderr}`).toBe(0);
}

// The link's connect: its host asks for the PIN (or its user's approval),
// and the access code is typed into the prompt until the host lets this
// controller in. A controller the host trusts is let in at once, too soon to
// read the connect's label; `labelled` says the label must show first.
async function answerPrompt(b: Browser, labelled: boolean) {
  const from = host.child.output().length;
  if (labelled) await waitForText(b, `Labels on ${host.hostId}`);
  await b.waitUntil(
    async () => {
      if (/controller connected /.test(host.child.output().slice(from))) return true;
      // The prompt may not be drawn yet (a search inside a dialog that is not there fails).
      const dialog = await b.$('[role="dialog"]');
      if (!(await dialog.isExisting())) return false;
      const field = await dialog.$("input[type=password]");
      if ((await field.isExisting()) && (await field.getValue()) === "") {
        await field.setValue(host.code);
        await (await dialog.$("button=Verify")).click();
      }
      return false;
    },
    { timeout: 60_000, interval: 500, timeoutMsg: "the host never let the link's connect in" },
  ).catch(async (e: Error) => {
    throw new Error(`${e.message}; ${await whereTheSessionIs(b)}`);
  });
}

// For a failure's message: the window the session is on, the main one, and what each showed.
async function whereTheSessionIs(b: Browser): Promise<string> {
  const here = await b.getWindowHandle().catch((x: Error) => `(${x.message})`);
  const url = await b.getUrl().catch((x: Error) => `(${x.message})`);
  return `current ${here} (main ${main}) at ${url}; the windows showed:\n${await describeWindows(b)}`;
}

// Waits for the remote window the link opened and checks it shows the linked
// target; `close` ends it (and with it the session), else the main window
// is taken up again beside it.
async function linkedWindow(b: Browser, close: boolean) {
  await b
    .waitUntil(async () => (await appWindows(b)).length === 2, {
      timeout: 60_000,
      timeoutMsg: "the link opened no remote window",
    })
    .catch(async (e: Error) => {
      throw new Error(`${e.message}; the windows showed:\n${await describeWindows(b)}`);
    });
  await switchToWindow(b, (url) => url.includes("view=vm"));
  expect(await b.getUrl()).toContain("targetId=display-0");
  await waitForText(b, "Remote screen");
  if (close) await closeWindowOnto(b, main);
  else await b.switchToWindow(main);
}

const card = 'section[aria-labelledby="packages-title"]';

async function packageItems(b: Browser) {
  return [...(await b.$$(`${card} li`).getElements())];
}

async function packageTexts(b: Browser): Promise<string[]> {
  const texts: string[] = [];
  for (const li of await packageItems(b)) texts.push(await li.getText());
  return texts;
}

beforeAll(async () => {
  host = await startHost("handoff");
  app = await startApp("handoff", { args: [labels, linkTo(host)] });
  main = await app.browser.getWindowHandle();
});

afterAll(async () => {
  await app?.stop();
  await host?.stop();
});

describe("launch links and package files", () => {
  it("named at start: the link connects its host and opens its target, the package waits", async () => {
    const b = app.browser;
    await answerPrompt(b, true);
    await linkedWindow(b, true);
    expect(await bodyText(b)).not.toContain(host.code);
    await b
      .waitUntil(async () => (await packageTexts(b)).some((t) => t.includes("com.example.labels")), {
        timeout: 30_000,
        timeoutMsg: "the package named at start was not read",
      })
      .catch(async (e: Error) => {
        const texts = await packageTexts(b).catch((x: Error) => [`(${x.message})`]);
        const page = await b
          .execute(
            (sel: string) => ({
              items: [...document.querySelectorAll(sel)].map((li) => (li as HTMLElement).innerText),
              visibility: document.visibilityState,
              focus: document.hasFocus(),
            }),
            `${card} li`,
          )
          .catch((x: Error) => `(${x.message})`);
        throw new Error(
          `${e.message}; packageTexts ${JSON.stringify(texts)}; page ${JSON.stringify(page)}; ${await whereTheSessionIs(b)}`,
        );
      });
  });

  it("handed over: the link connects and opens its target again, the package joins the card after the first", async () => {
    const b = app.browser;
    secondInstance(runner, linkTo(host));
    await answerPrompt(b, false);
    await linkedWindow(b, false);
    await b.waitUntil(async () => (await packageTexts(b)).length === 2, {
      timeout: 30_000,
      timeoutMsg: "the handed-over package did not join the card",
    });
    await waitForText(b, "org.example.runner");
    const texts = await packageTexts(b);
    expect(texts[0]).toContain(labels);
    expect(texts[1]).toContain(runner);
    expect(await seriousViolations(b)).toEqual([]);
  });

  it("installs a waiting package on the connected host", async () => {
    const b = app.browser;
    const first = (await packageItems(b))[0]!;
    expect(await (await byLabel(b, "Install on")).getText()).toContain("Display 1");
    await (await first.$("button=Install")).click();
    await b.waitUntil(async () => /was sent and installed|already held this file/.test(await first.getText()), {
      timeout: 60_000,
      timeoutMsg: "no install outcome",
    });
    expect(await first.getText()).toContain("com.example.labels");
    await (await first.$("button=Done")).click();
    await b.waitUntil(async () => (await packageItems(b)).length === 1, {
      timeout: 30_000,
      timeoutMsg: "the installed package stayed",
    });
    await (await button(b, "Set aside")).click();
    await b.waitUntil(async () => !(await bodyText(b)).includes("Packages to install"), {
      timeout: 30_000,
      timeoutMsg: "the card stayed with nothing in it",
    });
  });
});
