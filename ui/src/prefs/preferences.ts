// The UI preferences kept by the core (language, theme, official relays
// only), read at start and followed through their update event.
import { useEffect, useState } from "preact/hooks";

import { useEvent } from "../ipc/events";
import { invoke } from "../ipc/invoke";

export interface UiPreferences {
  language?: string | null;
  theme?: string | null;
  prefer_official_relay_only: boolean;
}

export const PREFERENCES_UPDATED = "wevi-ui-preferences-updated";
export const PREFERENCES_TIMEOUT_MS = 3_000;

export function getPreferences(): Promise<UiPreferences> {
  return invoke<UiPreferences>("get_ui_preferences", {}, PREFERENCES_TIMEOUT_MS);
}

export function syncPreferences(change: {
  language?: string;
  theme?: string;
  preferOfficialRelayOnly?: boolean;
}): Promise<UiPreferences> {
  return invoke<UiPreferences>("sync_ui_preferences", change, PREFERENCES_TIMEOUT_MS);
}

// undefined while the first answer is awaited; null when it failed.
export function usePreferences(): UiPreferences | null | undefined {
  const [prefs, setPrefs] = useState<UiPreferences | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    getPreferences().then(
      (p) => live && setPrefs(p),
      () => live && setPrefs(null),
    );
    return () => {
      live = false;
    };
  }, []);
  useEvent<UiPreferences>(PREFERENCES_UPDATED, (p) => setPrefs(p));
  return prefs;
}
