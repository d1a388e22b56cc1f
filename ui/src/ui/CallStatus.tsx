// What a running or failed call shows: the wait with its bound, or the error
// text as the command gave it.
import { useI18n } from "../i18n/i18n";
import type { CallState } from "../ipc/useCall";
import { seconds } from "../ipc/timeouts";

export function CallStatus({ state, busyText }: { state: CallState; busyText?: string }) {
  const { t } = useI18n();
  if (state.status === "running")
    return (
      <p class="status" role="status">
        {busyText ?? t("call.running")} {t("call.bound", { seconds: seconds(state.timeoutMs) })}
      </p>
    );
  if (state.status === "failed")
    return (
      <p class="error" role="alert">
        {state.text}
      </p>
    );
  return null;
}
