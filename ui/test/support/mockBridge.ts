// A stand-in for the shell's page bridge: records every call, answers from
// per-command handlers, and emits events as the core would.
import { setBridge, type Bridge, type EventMessage } from "../../src/ipc/bridge";

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>) => unknown;

export class MockBridge implements Bridge {
  readonly calls: Call[] = [];
  readonly bytesCalls: { command: string; body: unknown }[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(m: EventMessage) => void>>();

  // A value, or a function of the arguments; a thrown value or a rejected
  // promise becomes the command's error text.
  on(command: string, answer: Handler): this;
  on(command: string, answer: unknown): this;
  on(command: string, answer: unknown): this {
    this.handlers.set(command, typeof answer === "function" ? (answer as Handler) : () => answer);
    return this;
  }

  // A command that never answers (for time-outs).
  hang(command: string): this {
    return this.on(command, () => new Promise(() => {}));
  }

  fail(command: string, text: string): this {
    return this.on(command, () => Promise.reject(text));
  }

  invoke(command: string, args?: unknown): Promise<unknown> {
    const a = (args ?? {}) as Record<string, unknown>;
    this.calls.push({ command, args: a });
    const handler = this.handlers.get(command);
    if (!handler) return Promise.reject(`UNAVAILABLE: command ${command} is not available in this build`);
    try {
      return Promise.resolve(handler(a));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  invokeBytes(command: string, body?: unknown): Promise<unknown> {
    this.bytesCalls.push({ command, body });
    const handler = this.handlers.get(command);
    if (!handler) return Promise.reject(`UNAVAILABLE: command ${command} is not available in this build`);
    try {
      return Promise.resolve(handler((body ?? {}) as Record<string, unknown>));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  listen(event: string, callback: (m: EventMessage) => void): () => void {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(callback);
    return () => this.listeners.get(event)?.delete(callback);
  }

  emit(event: string, payload: unknown): void {
    for (const cb of [...(this.listeners.get(event) ?? [])]) cb({ event, payload });
  }

  listening(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  callsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }
}

export function installMockBridge(): MockBridge {
  const mock = new MockBridge();
  setBridge(mock);
  return mock;
}
