// What a person sees on a display: a screenshot of its whole root window
// (ImageMagick's import, so every window and dialog on it counts, as on a
// real screen), read by tesseract. The screenshot is kept in `shotsDir` under
// the step's name so that a failure can be looked at.
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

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

// The screen as a PNG, and the text tesseract reads off it. The picture is
// doubled in size and turned to grey first: the window's small type on its
// dark theme reads far more reliably that way.
export function readScreen(display: string, name: string): { text: string; file: string } {
  const png = run("import", ["-display", display, "-window", "root", "png:-"]);
  const file = join(shotsDir(), `${name}.png`);
  writeFileSync(file, png);
  const big = run("convert", ["png:-", "-colorspace", "Gray", "-resize", "200%", "png:-"], png);
  const text = run("tesseract", ["stdin", "stdout", "--psm", "11"], big, { ...process.env, OMP_THREAD_LIMIT: "1" });
  return { text: text.toString("utf8"), file };
}

// Letters and digits only, lower case: OCR's spacing and punctuation vary.
export function squeeze(text: string): string {
  return text.toLowerCase().replace(/[^\p{L}\p{N}]+/gu, "");
}

// Waits until every one of `texts` can be read on the display (the screen is
// read again until the deadline: windows open and paint after a click).
export async function waitForScreenText(display: string, name: string, texts: string[], timeoutMs = 60_000) {
  let last = { text: "", file: "" };
  let missing: string[] = texts;
  try {
    await waitUntil(
      `${texts.join(", ")} on the screen`,
      () => {
        last = readScreen(display, name);
        const seen = squeeze(last.text);
        missing = texts.filter((t) => !seen.includes(squeeze(t)));
        return missing.length === 0;
      },
      timeoutMs,
      500,
    );
  } catch {
    throw new Error(
      `the screen never showed ${missing.map((t) => `"${t}"`).join(", ")} (screenshot ${last.file}); it read: ` +
        last.text.replace(/\s+/g, " ").slice(0, 1500),
    );
  }
  return last.file;
}
