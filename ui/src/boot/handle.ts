// What the boot loader and the main bundle share: the hot bundle being
// booted (null when the embedded bundle runs) and its watchdog. A hot bundle
// is a later build of this same code, so this shape must stay as it is.
export interface BootHandle {
  hotVersion: string | null;
  confirmed: boolean;
  stopWatchdog(): void;
}

declare global {
  interface Window {
    __WEVI_BOOT__?: BootHandle;
  }
}

export function bootHandle(): BootHandle {
  window.__WEVI_BOOT__ ??= { hotVersion: null, confirmed: false, stopWatchdog: () => {} };
  return window.__WEVI_BOOT__;
}
