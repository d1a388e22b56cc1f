// Steps on the UI as a person takes them: by label and role text.
import type { Browser } from "./app";

// A field may appear after the text around it (a section shows its heading before its
// status has loaded), so the label is waited for as a button is.
export async function byLabel(browser: Browser, label: string, timeoutMs = 30_000) {
  let id: string | null = null;
  await browser
    .waitUntil(
      async () => {
        id = await browser.execute((text: string) => {
          for (const l of document.querySelectorAll("label")) if (l.textContent?.trim() === text) return l.htmlFor || null;
          return null;
        }, label);
        return id !== null;
      },
      { timeout: timeoutMs, interval: 200 },
    )
    .catch(() => undefined);
  if (!id) throw new Error(`no field labelled "${label}"`);
  return browser.$(`[id="${id}"]`);
}

// A button as a person presses it: once it is there and enabled. A click on a disabled button
// (one whose last action is still running) is taken by the driver and dropped by the page.
export async function button(browser: Browser, name: string) {
  const b = await browser.$(`//button[normalize-space(.)="${name}" or @aria-label="${name}"]`);
  await browser.waitUntil(async () => (await b.isExisting()) && (await b.isEnabled()), {
    timeout: 30_000,
    timeoutMsg: `the button "${name}" was never there and enabled`,
  });
  return b;
}

// The text of the page's body, for assertions that read as the user reads.
export async function bodyText(browser: Browser): Promise<string> {
  return browser.execute(() => document.body.innerText);
}

// A failure quotes what the page showed last, so that it says what came instead.
export async function waitForText(browser: Browser, text: string | RegExp, timeoutMs = 60_000) {
  let body = "";
  try {
    await browser.waitUntil(
      async () => {
        body = await bodyText(browser);
        return typeof text === "string" ? body.includes(text) : text.test(body);
      },
      { timeout: timeoutMs, interval: 200, timeoutMsg: `the page never showed ${text}` },
    );
  } catch (e) {
    throw new Error(`${(e as Error).message}; it showed: ${body.replace(/\s+/g, " ").slice(0, 2000)}`);
  }
}

// Waits until the element with this id has the keyboard focus: a view that
// moves the focus just after it is drawn would otherwise take keys typed before.
export async function waitForFocus(browser: Browser, id: string, timeoutMs = 10_000) {
  await browser.waitUntil(async () => (await browser.execute(() => document.activeElement?.id)) === id, {
    timeout: timeoutMs,
    timeoutMsg: `#${id} never had the focus`,
  });
}

// Waits until the window the session is on shows no dialog: a connect's waiting dialog goes
// with the connect's answer, which may come after the host's row is listed.
export async function waitForNoDialog(browser: Browser) {
  await browser.waitUntil(async () => !(await browser.$('[role="dialog"]').isExisting()), {
    timeout: 30_000,
    timeoutMsg: "the waiting dialog stayed after the session went live",
  });
}

// Waits until a dialog has moved the focus into itself, which it does just after it is drawn:
// keys typed before that go to the field that had the focus until then and are lost.
export async function waitForDialogFocus(browser: Browser, timeoutMs = 10_000) {
  await browser.waitUntil(
    async () => browser.execute(() => document.activeElement?.closest('[role="dialog"]') != null),
    { timeout: timeoutMs, timeoutMsg: "no dialog took the focus" },
  );
}

// A view whose page has not started yet has no address (or a blank page): it is no window a
// person sees yet.
const notStarted = (url: string) => url === "" || url === "about:blank";

// The program's windows whose address matches (all by default), as handles. A window closing
// meanwhile is passed over, also between the switch and the read; the session stays on the
// window it was on.
export async function appWindows(browser: Browser, matches: (url: string) => boolean = () => true): Promise<string[]> {
  const current = await browser.getWindowHandle().catch(() => null);
  const found: string[] = [];
  for (const h of await browser.getWindowHandles()) {
    const url = await browser
      .switchToWindow(h)
      .then(() => browser.getUrl())
      .catch(() => null);
    if (url !== null && !notStarted(url) && matches(url)) found.push(h);
  }
  if (current) await browser.switchToWindow(current).catch(() => {});
  return found;
}

// Closes the window the session is on as its person's close does, and puts the session on the
// window `onto`. The driver's own close is not used: once the window its session is on has
// closed, the driver can move the session onto the first window left, whichever it is, some
// time after the close has answered (seen in 14 of 36 closes beside CPU hogs). The
// close is asked from `onto`, over a channel the closing page listens on; it is asked again
// until the window has gone, since a channel's listener in another process may not have been
// set up by the time the first message goes out.
export async function closeWindowOnto(browser: Browser, onto: string) {
  const closing = await browser.getWindowHandle();
  // Held by the page: a channel nothing refers to may be collected before the message comes.
  await browser.execute(() => {
    const channel = new BroadcastChannel("wevi-e2e-close");
    channel.onmessage = () => void window.__WEVI__!.invoke("plugin:window|close", {});
    Object.assign(window, { weviE2eClose: channel });
  });
  await browser.switchToWindow(onto);
  await browser.waitUntil(
    async () => {
      await browser.execute(() => {
        const channel = new BroadcastChannel("wevi-e2e-close");
        channel.postMessage("close");
        Object.assign(window, { weviE2eClose: channel });
      });
      return !(await browser.getWindowHandles()).includes(closing);
    },
    { timeout: 30_000, interval: 250, timeoutMsg: "the window did not close" },
  );
}

// Opens the settings window from the main window and switches the session to it.
export async function openSettingsWindow(browser: Browser) {
  await (await button(browser, "Settings")).click();
  await browser.waitUntil(async () => (await appWindows(browser)).length === 2, {
    timeout: 60_000,
    timeoutMsg: "no settings window opened",
  });
  const [settings] = await appWindows(browser, (url) => url.includes("view=settings"));
  await browser.switchToWindow(settings!);
}

// One IPC command through the page's bridge, as the UI sends it: its answer or, as "failure",
// its error text (a result with an "error" key would be taken by the web driver as its own error).
export async function invoke(
  browser: Browser,
  command: string,
  args: Record<string, unknown> = {},
): Promise<{ ok?: unknown; failure?: string }> {
  return browser.executeAsync(
    (name: string, given: Record<string, unknown>, done: (r: { ok?: unknown; failure?: string }) => void) => {
      window.__WEVI__!.invoke(name, given).then(
        (ok) => done({ ok }),
        (e) => done({ failure: String(e) }),
      );
    },
    command,
    args,
  );
}

// Types into whatever has the keyboard focus, as the keyboard does.
export async function typeIntoFocused(browser: Browser, text: string) {
  const focused = await browser.getActiveElement();
  const id = (focused as unknown as Record<string, string>)["element-6066-11e4-a52e-4f735466cecf"]!;
  await browser.elementSendKeys(id, text);
}

// A host that asks for its access code: its prompt takes the focus, so the code goes straight
// into the PIN field.
export async function typePromptedPin(browser: Browser, code: string) {
  await waitForText(browser, /Or enter its security PIN|asks for its security PIN/);
  await browser.waitUntil(
    async () => (await browser.execute(() => (document.activeElement as HTMLInputElement | null)?.type)) === "password",
    { timeout: 10_000, timeoutMsg: "the prompt's PIN field never had the focus" },
  );
  await typeIntoFocused(browser, code);
}
