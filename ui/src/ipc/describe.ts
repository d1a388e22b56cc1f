// The text the user sees for a failed call: a command's own error text as it
// stands, a time-out with the bound that expired.
import type { Translate } from "../i18n/i18n";
import { errorText, InvokeError } from "./invoke";
import { seconds } from "./timeouts";

export function describeError(reason: unknown, t: Translate): string {
  if (reason instanceof InvokeError && reason.kind === "timeout")
    return t("error.timeout", { command: reason.command, seconds: seconds(reason.timeoutMs) });
  return errorText(reason);
}
