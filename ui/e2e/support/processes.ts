// Child processes of a test: their output kept and read line by line by
// deadline, and stopped by their own process id (SIGTERM, then SIGKILL).
import { spawn, type ChildProcess, type SpawnOptions } from "node:child_process";

// Every child not yet stopped by the test, ended or not: a failing test
// shows their last output (see failure_output.ts).
const unstopped = new Set<Child>();

export function unstoppedChildren(): Child[] {
  return [...unstopped];
}

export class Child {
  readonly name: string;
  readonly proc: ChildProcess;
  private out = "";
  private waiters: (() => void)[] = [];
  exited: number | null = null;
  // Logs of this process's own (a program's diagnostic log), shown with its output when a test fails.
  readonly logs: { name: string; tail: () => string }[] = [];

  constructor(name: string, command: string, args: string[], options: SpawnOptions = {}) {
    this.name = name;
    this.proc = spawn(command, args, { stdio: ["pipe", "pipe", "pipe"], ...options });
    unstopped.add(this);
    const take = (chunk: Buffer) => {
      this.out += chunk.toString("utf8");
      // Kept bounded: a chatty program must not grow the test's memory.
      if (this.out.length > 4_000_000) this.out = this.out.slice(-2_000_000);
      for (const w of this.waiters.splice(0)) w();
    };
    this.proc.stdout?.on("data", take);
    this.proc.stderr?.on("data", take);
    this.proc.on("exit", (code, signal) => {
      this.exited = code ?? (signal ? 128 : -1);
      for (const w of this.waiters.splice(0)) w();
    });
    this.proc.on("error", (e) => {
      this.out += `\n[${name}: ${e.message}]\n`;
      this.exited = -1;
      for (const w of this.waiters.splice(0)) w();
    });
  }

  output(): string {
    return this.out;
  }

  // The first line matching `pattern` that appears after `from` (an offset of
  // output()); fails at the deadline or when the process ends first.
  async waitLine(pattern: RegExp, timeoutMs: number, from = 0): Promise<RegExpMatchArray> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      for (const line of this.out.slice(from).split("\n")) {
        const m = line.match(pattern);
        if (m) return m;
      }
      if (this.exited !== null) throw new Error(`${this.name} ended (${this.exited}) before ${pattern}:\n${this.tail()}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`${this.name}: no ${pattern} within ${timeoutMs} ms:\n${this.tail()}`);
      await new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  tail(chars = 4000): string {
    return this.out.slice(-chars);
  }

  // The end of each of its logs under the log's name; one that cannot be read says why.
  logTails(): string {
    return this.logs
      .map(({ name, tail }) => {
        let text: string;
        try {
          text = tail().trimEnd() || "(empty)";
        } catch (e) {
          text = `(not read: ${(e as Error).message})`;
        }
        return `\n--- ${name} ---\n${text}`;
      })
      .join("");
  }

  async stop(graceMs = 5000): Promise<void> {
    unstopped.delete(this);
    if (this.exited !== null || this.proc.pid === undefined) return;
    const ended = new Promise<void>((resolve) => this.proc.once("exit", () => resolve()));
    this.proc.kill("SIGTERM");
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), graceMs);
    await ended;
    clearTimeout(timer);
  }

  signal(sig: NodeJS.Signals): void {
    if (this.exited === null) this.proc.kill(sig);
  }
}

// Waits until `probe` answers true, polling every `stepMs`, or fails at the deadline.
export async function waitUntil(what: string, probe: () => Promise<boolean> | boolean, timeoutMs: number, stepMs = 100) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await probe()) return;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}
