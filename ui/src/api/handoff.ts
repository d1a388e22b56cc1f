// What reaches the main window from outside the page: a launch link or
// package files named on the program's command line, at start or by a
// second instance that handed them over. The core keeps them until they are
// taken; its events only say that something is waiting.
import { invoke } from "../ipc/invoke";
import { QUICK_MS } from "../ipc/timeouts";
import type { LaunchLink } from "./launch";

// Payload: the launch link a second instance handed over.
export const LAUNCH_URI = "zivara-launch-uri";
// Payload: one package path a second instance handed over.
export const PACKAGE_OPENED = "zivara-package-opened";

export const handoff = {
  // The waiting launch link, or null; the core keeps none afterwards.
  takeLaunch: () => invoke<LaunchLink | null>("take_pending_launch_uri", {}, QUICK_MS),
  // The waiting package paths, oldest first; each one is answered once.
  takePackages: () => invoke<string[]>("take_pending_package_paths", {}, QUICK_MS),
};
