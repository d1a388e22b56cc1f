// Renders the whole page for a window address, over a mocked bridge that
// already answers the UI preferences.
import { render } from "@testing-library/preact";

import { App } from "../../src/App";
import { resetPreferences, type UiPreferences } from "../../src/prefs/preferences";
import { parseRoute } from "../../src/router";
import { installMockBridge, type MockBridge } from "./mockBridge";

export function renderPage(search: string, setup?: (mock: MockBridge) => void, prefs?: Partial<UiPreferences>) {
  resetPreferences();
  const mock = installMockBridge();
  mock.on("get_ui_preferences", { prefer_official_relay_only: false, language: "en-US", ...prefs });
  setup?.(mock);
  const view = render(<App route={parseRoute(search)} />);
  return { mock, ...view };
}

// Lets pending promise callbacks run (answers of the mock, then the renders they cause).
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
