// The main bundle's half of the boot protocol: a hot bundle confirms itself
// once it has drawn, and a render crash before that sends the page back to
// the embedded bundle.
import { bootHandle } from "./handle";

export const CONFIRM_DELAY_MS = 150;
export const RENDER_CRASH_REASON = "render_crash";
const REPORT_TIMEOUT_MS = 3_000;

type Invoke = (command: string, args: Record<string, unknown>, timeoutMs: number) => Promise<unknown>;

let crashed = false;

// Called after the first render: one animation frame, then 150 ms, then the
// root must have children and no render crash may have happened.
export function confirmWhenDrawn(root: HTMLElement, invoke: Invoke): void {
  const handle = bootHandle();
  if (handle.hotVersion === null) return;
  requestAnimationFrame(() => {
    setTimeout(() => {
      const version = handle.hotVersion;
      if (version === null || handle.confirmed || crashed || root.childElementCount === 0) return;
      handle.confirmed = true;
      handle.stopWatchdog();
      invoke("confirm_hot_ui_healthy", { version }, REPORT_TIMEOUT_MS).catch(() => {});
    }, CONFIRM_DELAY_MS);
  });
}

export function reportRenderCrash(invoke: Invoke, reload: () => void): void {
  crashed = true;
  const handle = bootHandle();
  const version = handle.hotVersion;
  if (version === null || handle.confirmed) return;
  handle.stopWatchdog();
  invoke("report_hot_ui_boot_failure", { version, reason: RENDER_CRASH_REASON }, REPORT_TIMEOUT_MS).then(reload, reload);
}

// For tests: a fresh page.
export function resetRenderCrash(): void {
  crashed = false;
}
