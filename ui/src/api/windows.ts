// Windows the UI asks the core to open.
import { invoke } from "../ipc/invoke";
import { WINDOW_MS } from "../ipc/timeouts";

export const openSettings = (title: string) => invoke<null>("open_settings_window", { title }, WINDOW_MS);
