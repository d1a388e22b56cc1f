// An X display's clipboard as xclip reads and serves it, apart from the program under test.
import { spawnSync } from "node:child_process";

import { childEnv } from "./env";
import { Child, waitUntil } from "./processes";

// The text of a display's clipboard, as xclip reads it.
export function clipboardOf(display: string): string {
  const r = spawnSync("xclip", ["-selection", "clipboard", "-o"], {
    env: childEnv({ DISPLAY: display }),
    timeout: 5_000,
    encoding: "utf8",
  });
  return r.status === 0 ? r.stdout : `(xclip: ${r.stderr})`;
}

// Puts text on a display's clipboard; the xclip that serves it runs in the foreground until
// it is stopped (or another owner takes the clipboard). The caller stops the child it gets.
export async function ownClipboard(display: string, text: string): Promise<Child> {
  const owner = new Child("xclip", "xclip", ["-selection", "clipboard", "-i", "-quiet"], {
    env: childEnv({ DISPLAY: display }),
  });
  owner.proc.stdin!.end(text);
  await waitUntil(`${display}'s clipboard`, () => clipboardOf(display) === text, 10_000);
  return owner;
}
