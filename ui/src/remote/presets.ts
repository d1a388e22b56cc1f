// What the screen toolbar offers: stream quality presets (the words
// `set_zivara_stream_quality` takes) and key combinations (chord texts or
// named actions of `send_zivara_key_combo`).

export const QUALITY_PRESETS = ["auto", "original", "ultra", "balanced", "smooth"] as const;
export type QualityPreset = (typeof QUALITY_PRESETS)[number];

export const KEY_COMBOS = [
  "ctrl_alt_del",
  "alt+tab",
  "alt+f4",
  "lock_screen",
  "show_desktop",
  "start_menu",
  "screenshot",
] as const;
