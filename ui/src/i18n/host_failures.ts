// What the window says when a connect, the host's PIN prompt or a reconnect
// fails. The host's and the client's texts carry a code ("invalid_pin_or_token:
// 安全码或连接密码错误", or the code inside a longer text): for a code
// listed here the window shows its own text in its own language, with what
// to do next; any other failure is shown as it stands.
import { describeError } from "../ipc/describe";
import { errorText, InvokeError } from "../ipc/invoke";
import hostFailures from "./host_failures.json";
import type { TextKey, Translate } from "./i18n";

// The codes the host's admission (hello, submit_auth), its backend's
// connection check, its end of a session and the controller's client put
// into a failed connect or an ended session, with the key of each one's text:
// host_failures.json holds them and their texts, and the command line words
// its errors from the same file.
export const HOST_FAILURES = hostFailures.codes as { readonly [C in keyof typeof hostFailures.codes]: TextKey };

export type HostFailureCode = keyof typeof HOST_FAILURES;

const CODES = Object.keys(HOST_FAILURES) as HostFailureCode[];
// A code as a word of its own: not part of a longer identifier.
const FIND = new RegExp(`(?<![A-Za-z0-9_])(${CODES.join("|")})(?![A-Za-z0-9_])`);

// The known code a failure text carries (the first one in it), or null.
export function hostFailureCode(text: string): HostFailureCode | null {
  return (FIND.exec(text)?.[1] as HostFailureCode | undefined) ?? null;
}

// The seconds a lock-out still runs, as the host's text gives them
// ("请 55 秒后重试", "保护锁定 60 秒"); the error event has no field for them.
export function lockoutSeconds(text: string): number | null {
  const m = /(\d+)\s*秒/.exec(text);
  return m ? Number(m[1]) : null;
}

export function describeHostFailure(reason: unknown, t: Translate): string {
  const text = errorText(reason);
  // A call that gave no answer says so, whatever its text.
  const timedOut = reason instanceof InvokeError && reason.kind === "timeout";
  const code = timedOut ? null : hostFailureCode(text);
  if (!code) return describeError(reason, t);
  if (code === "rate_limited") {
    const seconds = lockoutSeconds(text);
    return seconds === null ? t("failure.rateLimitedClosed") : t("failure.rateLimited", { seconds });
  }
  return t(HOST_FAILURES[code]);
}
