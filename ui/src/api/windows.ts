// Windows the UI asks the core to open.
import { invoke } from "../ipc/invoke";
import { WINDOW_MS } from "../ipc/timeouts";

export const openSettings = (title: string) => invoke<null>("open_settings_window", { title }, WINDOW_MS);
// Told to the main window when closing it would end hosting (answered with `answerMainClose`)
// or drop live sessions with other computers (the page ends them and closes again).
export const MAIN_CLOSE_ASKED = "main-window-close-asked";
export type MainCloseAsked = { sessions: number; tray: boolean; hosting: boolean };
// Keep running with the window hidden (starting the program again shows it), or quit.
export const answerMainClose = (keepRunning: boolean) =>
  invoke<null>("answer_main_window_close", { keepRunning }, WINDOW_MS);
