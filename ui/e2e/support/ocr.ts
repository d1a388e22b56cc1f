// What a person sees on a display: a screenshot of its whole root window
// (ImageMagick's import, so every window and dialog on it counts, as on a
// real screen), read by tesseract. The screenshot is kept in `shotsDir` under
// the step's name so that a failure can be looked at.
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import type { Browser } from "./app";
import { waitUntil } from "./processes";

export const shotsDir = (() => {
  let dir: string | null = null;
  return () => {
    if (!dir) {
      mkdirSync(join(tmpdir(), "wevi-e2e"), { recursive: true });
      dir = mkdtempSync(join(tmpdir(), "wevi-e2e", "shots-"));
    }
    return dir;
  };
})();

function run(command: string, args: string[], input?: Buffer, env?: NodeJS.ProcessEnv): Buffer {
  const r = spawnSync(command, args, { input, env: env ?? process.env, maxBuffer: 64 * 1024 * 1024 });
  if (r.error) throw new Error(`${command}: ${r.error.message}`);
  if (r.status !== 0) throw new Error(`${command} ended ${r.status}: ${r.stderr.toString()}`);
  return r.stdout;
}

function ocr(png: Buffer, name: string): { text: string; file: string } {
  const file = join(shotsDir(), `${name}.png`);
  writeFileSync(file, png);
  const big = run("convert", ["png:-", "-colorspace", "Gray", "-resize", "200%", "png:-"], png);
  const text = run("tesseract", ["stdin", "stdout", "--psm", "11"], big, { ...process.env, OMP_THREAD_LIMIT: "1" });
  return { text: text.toString("utf8"), file };
}

// The screen as a PNG, and the text tesseract reads off it. The picture is
// doubled in size and turned to grey first: the window's small type on its
// dark theme reads far more reliably that way.
export function readScreen(display: string, name: string): { text: string; file: string } {
  return ocr(run("import", ["-display", display, "-window", "root", "png:-"]), name);
}

// One window as the web view draws it (the driver's screenshot of the window it is on), for a
// window of the driven program that Xvfb shows unpainted: the host's guard window, once shown
// again after it was hidden, stays white on the X screen of a program under WebDriver, though
// the same program without a driver paints it.
export async function readWindow(browser: Browser, name: string): Promise<{ text: string; file: string }> {
  return ocr(Buffer.from(await browser.takeScreenshot(), "base64"), name);
}

// Letters and digits only, lower case, with the shapes OCR takes for one another made one
// ("AI" read as "Al", "0" as "O"): its spacing and punctuation vary too.
export function squeeze(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, "")
    .replace(/[il1]/g, "i")
    .replace(/0/g, "o");
}

// Waits until every one of `texts` can be read on the display, or in the window the driver is
// on when a browser is given (read again until the deadline: windows open and paint after a
// click).
export async function waitForScreenText(
  where: string | Browser,
  name: string,
  texts: string[],
  timeoutMs = 60_000,
) {
  let last = { text: "", file: "" };
  let missing: string[] = texts;
  try {
    await waitUntil(
      `${texts.join(", ")} on the screen`,
      async () => {
        last = typeof where === "string" ? readScreen(where, name) : await readWindow(where, name);
        const seen = squeeze(last.text);
        missing = texts.filter((t) => !seen.includes(squeeze(t)));
        return missing.length === 0;
      },
      timeoutMs,
      // Each read runs tesseract over the whole screen: spaced out, so that the programs
      // under test keep the machine's cores on a busy run.
      2000,
    );
  } catch {
    throw new Error(
      `the screen never showed ${missing.map((t) => `"${t}"`).join(", ")} (screenshot ${last.file}); it read: ` +
        last.text.replace(/\s+/g, " ").slice(0, 1500),
    );
  }
  return last.file;
}
