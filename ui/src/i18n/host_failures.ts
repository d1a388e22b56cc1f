// What the window says when a connect, the host's PIN prompt or a reconnect
// fails. The host's and the client's texts carry a code ("invalid_pin_or_token:
// 安全码或连接密码错误", or the code inside a longer text): for a code
// listed here the window shows its own text in its own language, with what
// to do next; any other failure is shown as it stands.
import { describeError } from "../ipc/describe";
import { errorText, InvokeError } from "../ipc/invoke";
import type { TextKey, Translate } from "./i18n";

// The codes the host's admission (hello, submit_auth), its backend's
// connection check and the controller's client put into a failed connect.
export const HOST_FAILURES = {
  invalid_pin_or_token: "failure.invalidPin",
  pin_or_token_required: "failure.pinRequired",
  rate_limited: "failure.rateLimited",
  manual_rejected: "failure.rejected",
  connection_cancelled: "failure.cancelled",
  zivara_control_disabled: "failure.controlDisabled",
  self_connection_forbidden: "failure.selfConnection",
  invalid_controller_signature: "failure.badSignature",
  e2ee_required: "failure.e2eeRequired",
  agent_shield_paused: "failure.hostingPaused",
  HOST_IDENTITY_MISMATCH: "failure.identityMismatch",
} as const satisfies Record<string, TextKey>;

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
