// One connect at a time from the main window: its progress, the host's PIN
// prompt or approval wait ("zivara-auth-pending") while it runs, and its end.
// A prompt goes when its wait ends ("zivara-auth-ended"), also for a connect
// made elsewhere (a remote window's Reconnect) that the main window shows.
import { useCallback, useRef, useState } from "preact/hooks";

import { AUTH_ENDED, AUTH_PENDING, connection, type AuthPendingNotice, type ConnectedHost } from "../../api/connection";
import { describeHostFailure } from "../../i18n/host_failures";
import { useI18n } from "../../i18n/i18n";
import { useEvent } from "../../ipc/events";
import { CONNECT_MS } from "../../ipc/timeouts";

export type ConnectPhase =
  | { kind: "idle" }
  | { kind: "connecting"; label: string; timeoutMs: number }
  | { kind: "failed"; label: string; text: string };

export function useConnect(onConnected: (host: ConnectedHost) => void) {
  const { t } = useI18n();
  const [phase, setPhase] = useState<ConnectPhase>({ kind: "idle" });
  const [notice, setNotice] = useState<AuthPendingNotice | null>(null);
  const attempt = useRef(0);
  const latestConnected = useRef(onConnected);
  latestConnected.current = onConnected;

  useEvent<AuthPendingNotice>(AUTH_PENDING, (n) => {
    if (n && typeof n.attempt_id === "string") setNotice(n);
  });
  useEvent<AuthPendingNotice>(AUTH_ENDED, (n) => {
    if (n && typeof n.attempt_id === "string") setNotice((shown) => (shown?.attempt_id === n.attempt_id ? null : shown));
  });

  // `then` takes the place of `onConnected` for this one connect.
  const start = useCallback(
    async (label: string, call: () => Promise<ConnectedHost>, then?: (host: ConnectedHost) => void) => {
      const mine = ++attempt.current;
      setNotice(null);
      setPhase({ kind: "connecting", label, timeoutMs: CONNECT_MS });
      try {
        const host = await call();
        if (mine !== attempt.current) return;
        setNotice(null);
        setPhase({ kind: "idle" });
        (then ?? latestConnected.current)(host);
      } catch (e) {
        if (mine !== attempt.current) return;
        setNotice(null);
        setPhase({ kind: "failed", label, text: describeHostFailure(e, t) });
      }
    },
    [t],
  );

  // The user gives up on the prompt: the host's wait is cancelled and the
  // connect's own failure ("cancelled") is not shown as an error.
  const cancel = useCallback(async () => {
    const current = notice;
    attempt.current++;
    setNotice(null);
    setPhase({ kind: "idle" });
    if (current) await connection.cancelAuth(current).catch(() => {});
  }, [notice]);

  return { phase, notice, start, cancel };
}
