// The one typed way to call a command: every call has a time-out of its own,
// and a failure is an InvokeError whose text can be shown as it stands.
import { bridge } from "./bridge";

export type InvokeFailure = "command" | "timeout";

export class InvokeError extends Error {
  readonly command: string;
  readonly kind: InvokeFailure;
  // The upper-case code in front of a command's error text ("UNAVAILABLE"), or "".
  readonly code: string;
  readonly timeoutMs: number;

  constructor(command: string, kind: InvokeFailure, text: string, timeoutMs: number) {
    super(text);
    this.name = "InvokeError";
    this.command = command;
    this.kind = kind;
    this.timeoutMs = timeoutMs;
    this.code = /^([A-Z][A-Z0-9_]*): /.exec(text)?.[1] ?? "";
  }
}

export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

export function isUnavailable(reason: unknown): boolean {
  return reason instanceof InvokeError && reason.code === "UNAVAILABLE";
}

function withTimeout<T>(command: string, call: Promise<unknown>, timeoutMs: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => {
      reject(new InvokeError(command, "timeout", `TIMEOUT: ${command} gave no answer within ${timeoutMs} ms`, timeoutMs));
    }, timeoutMs);
    call.then(
      (value) => {
        clearTimeout(timer);
        resolve(value as T);
      },
      (reason) => {
        clearTimeout(timer);
        reject(new InvokeError(command, "command", errorText(reason), timeoutMs));
      },
    );
  });
}

// A JSON command. Arguments are the command's camelCase keys.
export function invoke<T>(command: string, args: Record<string, unknown>, timeoutMs: number): Promise<T> {
  let call: Promise<unknown>;
  try {
    call = bridge().invoke(command, args);
  } catch (e) {
    call = Promise.reject(e);
  }
  return withTimeout<T>(command, call, timeoutMs);
}

// A command whose answer (or payload) is bytes: the ipc:// path.
export function invokeBytes<T = Uint8Array>(
  command: string,
  body: Record<string, unknown> | Uint8Array,
  timeoutMs: number,
): Promise<T> {
  let call: Promise<unknown>;
  try {
    call = bridge().invokeBytes(command, body);
  } catch (e) {
    call = Promise.reject(e);
  }
  return withTimeout<T>(command, call, timeoutMs);
}
