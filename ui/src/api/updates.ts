// The application update commands and their progress event.
import { invoke } from "../ipc/invoke";
import { CLOUD_MS, UPDATE_MS } from "../ipc/timeouts";

// The update check's answer (the fields the view shows).
export interface AppUpdateCheck {
  current_version: string;
  latest_version: string;
  has_update: boolean;
  update_mode: string; // "ui_hot", "core_silent", "full_installer", "none"
  file_size_bytes: number;
  published_at: string;
  is_major_baseline_update: boolean;
  native_version: string;
  active_ui_version: string | null;
  target_changelog?: { version?: string; title?: string; content?: string } | null;
}

export const APP_UPDATE_PROGRESS = "app-update-progress";

export interface AppUpdateProgress {
  stage: string; // "downloading", "verifying", "applying", "done", "error"
  version: string;
  downloaded_bytes: number;
  total_bytes: number;
  percent: number;
  speed_bps: number;
  detail: string;
}

export const updates = {
  check: () => invoke<AppUpdateCheck>("check_app_update", {}, CLOUD_MS),
  // "ui_hot_applied:{version}", "core_restarting:{version}" or the installer's path.
  install: () => invoke<string>("download_and_install_app_update", {}, UPDATE_MS),
};
