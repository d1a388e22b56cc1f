// The account as the main window knows it: read when the window opens,
// replaced by what a sign-in, a sign-out or the cloud's profile event
// brings, read again after any sign-out. A read that was under way when a
// newer view came is dropped, so a sign-in is never undone by an older
// answer; and once a sign-out event came, a signed-in answer to a call made
// for the account before it (a profile refresh, a renewal) is dropped too,
// until the account is signed in again. A temporary session ends after its
// idle minutes without a key press or pointer use in this window.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";

import { account, ACCOUNT_PROFILE_UPDATED, ACCOUNT_SIGNED_OUT, type AccountSession } from "../../api/account";
import { useEvent } from "../../ipc/events";
import { QUICK_MS } from "../../ipc/timeouts";
import { useCall, type CallState } from "../../ipc/useCall";

// Why the account is signed out now, when it was not the user here.
export type SignedOutNotice = { kind: "cloud" } | { kind: "device"; by: string } | { kind: "idle"; minutes: number };

export interface AccountState {
  session: AccountSession | undefined;
  state: CallState;
  notice: SignedOutNotice | null;
  // A view a command about the shown account answered (a section's change, the sign-out).
  set(next: AccountSession): void;
  // The view a sign-in brought.
  signedIn(next: AccountSession): void;
  // Reads the account again without showing the read (the cloud link's state).
  refresh(): Promise<void>;
}

// How often the idle time of a temporary session is looked at.
export const IDLE_CHECK_MS = 15_000;
const ACTIVITY = ["pointerdown", "pointermove", "keydown", "wheel"] as const;

export function useAccountSession(): AccountState {
  const first = useCall();
  const [session, setSession] = useState<AccountSession | undefined>(undefined);
  const [notice, setNotice] = useState<SignedOutNotice | null>(null);
  // Counts the views taken in; a read keeps its answer only if none came meanwhile.
  const version = useRef(0);
  // Set by the sign-out event (whoever signed out), cleared by a signed-in view taken after it.
  const signOutSeen = useRef(false);
  const take = useCallback((next: AccountSession) => {
    version.current++;
    if (next.signed_in) signOutSeen.current = false;
    setSession(next);
  }, []);
  const read = useCallback(async (shown: boolean) => {
    const mine = version.current;
    const got = shown ? await first.run(QUICK_MS, account.session) : await account.session().catch(() => undefined);
    if (got !== undefined && mine === version.current) take(got);
  }, []);
  useEffect(() => {
    void read(true);
  }, []);
  const set = useCallback((next: AccountSession) => {
    if (next.signed_in && signOutSeen.current) return;
    take(next);
    if (next.signed_in) setNotice(null);
  }, []);
  const signedIn = useCallback((next: AccountSession) => {
    signOutSeen.current = false;
    set(next);
  }, []);
  useEvent<AccountSession>(ACCOUNT_PROFILE_UPDATED, (view) => {
    if (view && typeof view === "object") take(view);
  });
  useEvent<{ by?: string } | null>(ACCOUNT_SIGNED_OUT, (payload) => {
    const by = typeof payload?.by === "string" ? payload.by : "cloud";
    if (by !== "local_user") setNotice(by === "cloud" ? { kind: "cloud" } : { kind: "device", by });
    // What was asked before the sign-out no longer tells the account.
    version.current++;
    signOutSeen.current = true;
    void read(false);
  });
  useIdleExpiry(session, (next, minutes) => {
    take(next);
    if (!next.signed_in) setNotice({ kind: "idle", minutes });
  });
  const refresh = useCallback(() => read(false), []);
  return { session, state: first.state, notice, set, signedIn, refresh };
}

function useIdleExpiry(session: AccountSession | undefined, ended: (next: AccountSession, minutes: number) => void) {
  const temporary = !!session?.signed_in && session.trust_mode === "temporary";
  const minutes = session?.temp_idle_timeout_mins ?? 30;
  useEffect(() => {
    if (!temporary) return;
    const limitMs = Math.max(1, minutes) * 60_000;
    let last = Date.now();
    let asked = false;
    const touch = () => {
      last = Date.now();
    };
    for (const e of ACTIVITY) window.addEventListener(e, touch, { passive: true, capture: true });
    const timer = setInterval(() => {
      if (asked || Date.now() - last < limitMs) return;
      asked = true;
      account.expireTemporary().then(
        (next) => ended(next, minutes),
        () => {
          asked = false;
        },
      );
    }, IDLE_CHECK_MS);
    return () => {
      clearInterval(timer);
      for (const e of ACTIVITY) window.removeEventListener(e, touch, { capture: true });
    };
  }, [temporary, minutes]);
}
