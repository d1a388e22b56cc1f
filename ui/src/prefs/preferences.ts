// The UI preferences kept by the core (language, theme, official relays
// only, the preferred official relay node, the file panes' hidden-files
// switch): read once, followed through their update event, and replaced by
// the answer of every change this window makes.
import { useEffect, useState } from "preact/hooks";

import { listen } from "../ipc/events";
import { invoke } from "../ipc/invoke";
import { QUICK_MS } from "../ipc/timeouts";

export interface UiPreferences {
  language?: string | null;
  theme?: string | null;
  prefer_official_relay_only: boolean;
  preferred_official_node_id?: string | null;
  show_hidden_files?: boolean | null;
}

export const PREFERENCES_UPDATED = "wevi-ui-preferences-updated";
// The page waits for the first answer before it draws.
export const PREFERENCES_TIMEOUT_MS = 3_000;

// undefined while the first answer is awaited; null when it failed.
type Current = UiPreferences | null | undefined;
let current: Current = undefined;
let loading: Promise<void> | null = null;
const watchers = new Set<(p: Current) => void>();

function publish(next: Current) {
  current = next;
  for (const w of [...watchers]) w(next);
}

export function getPreferences(): Promise<UiPreferences> {
  return invoke<UiPreferences>("get_ui_preferences", {}, PREFERENCES_TIMEOUT_MS);
}

export async function syncPreferences(change: {
  language?: string;
  theme?: string;
  preferOfficialRelayOnly?: boolean;
  // "" forgets the preferred node.
  preferredOfficialNodeId?: string;
  showHiddenFiles?: boolean;
}): Promise<UiPreferences> {
  const saved = await invoke<UiPreferences>("sync_ui_preferences", change, QUICK_MS);
  publish(saved);
  return saved;
}

export function usePreferences(): Current {
  const [prefs, setPrefs] = useState<Current>(current);
  useEffect(() => {
    watchers.add(setPrefs);
    const stop = listen<UiPreferences>(PREFERENCES_UPDATED, (p) => publish(p));
    loading ??= getPreferences().then(publish, () => publish(null));
    setPrefs(current);
    return () => {
      watchers.delete(setPrefs);
      stop();
    };
  }, []);
  return prefs;
}

// For tests: a fresh page.
export function resetPreferences(): void {
  current = undefined;
  loading = null;
  watchers.clear();
}
