// How long the UI waits for each kind of answer (ms). Each bound is shown to
// the user while the call runs or when it expires.

// A command that answers from the core's memory or a small file.
export const QUICK_MS = 5_000;
// Opening a window: the shell builds a web view.
export const WINDOW_MS = 10_000;
// A connect covers the handshake and the host's PIN prompt or the local
// user's approval there (at least 30 s of waiting on the host side).
export const CONNECT_MS = 90_000;
// A silent upgrade looks the host up (at most 1.8 s, then 1.5 s) and races
// its direct paths for at most 2.8 s.
export const UPGRADE_MS = 10_000;
// The core waits 12 s for the host to judge a submitted PIN.
export const SUBMIT_AUTH_MS = 15_000;
// The LAN scan window and the margin for the answer.
export const LAN_SCAN_WINDOW_MS = 1_500;
export const LAN_SCAN_MS = LAN_SCAN_WINDOW_MS + 3_500;
// Hosting and account commands may touch the network (mesh registration).
export const HOSTING_MS = 20_000;
// A call to the account's cloud: the cloud client waits 8 s per attempt and
// tries at most twice (a deletion then signs this device out as well).
export const CLOUD_MS = 20_000;
// A crash report upload.
export const UPLOAD_MS = 30_000;

export function seconds(ms: number): number {
  return Math.ceil(ms / 1000);
}
// Downloading and installing an update: the download gives up after 45 s
// without progress, so the bound covers a large file on a slow line.
export const UPDATE_MS = 30 * 60_000;
