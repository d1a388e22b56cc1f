// The threads' stacks of processes that hang, for a report: a start that never
// ends says where the program and its web processes wait, not only that they do.
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";

const framesPerThread = 10;
// All the stacks of one report are read within this, so that the report still comes within
// the hook's limit (a start gives up at 150 s of the hooks' 240 s).
const readingLimitMs = 45_000;
const charsPerLine = 240;
const charsPerProcess = 16_000;

function commandOf(pid: number): string | null {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return null; // gone
  }
}

// gdb's backtrace of every thread of each process whose command name matches, the main thread
// first, or why there is none (gdb missing, the process gone, not allowed to attach).
export function stacksOf(pids: number[], command: RegExp): string {
  const reports: string[] = [];
  const deadline = Date.now() + readingLimitMs;
  for (const pid of pids) {
    const name = commandOf(pid);
    if (name === null || !command.test(name)) continue;
    const left = deadline - Date.now();
    if (left < 1_000) {
      reports.push(`--- ${name} (pid ${pid}) ---\n(no stacks: no time left to read them)`);
      continue;
    }
    const gdb = spawnSync(
      "gdb",
      ["-p", String(pid), "-batch", "-nx", "-ex", "set pagination off", "-ex", `thread apply all -ascending bt ${framesPerThread}`],
      { encoding: "utf8", timeout: left, maxBuffer: 16 * 1024 * 1024 },
    );
    let text: string;
    if (gdb.error) text = `(no stacks: ${gdb.error.message})`;
    else
      text = (gdb.stdout ?? "")
        .split("\n")
        .filter((l) => l.startsWith("Thread ") || l.startsWith("#"))
        .map((l) => l.slice(0, charsPerLine))
        .join("\n");
    if (!text) text = `(no stacks: ${(gdb.stderr ?? "").trim().slice(0, 300)})`;
    reports.push(`--- ${name} (pid ${pid}) ---\n${text.slice(0, charsPerProcess)}`);
  }
  return reports.join("\n") || "(none)";
}
