// Rendering a remote panel in a language, and an axe check of what it shows.
import { render } from "@testing-library/preact";
import axe from "axe-core";
import type { ComponentChildren } from "preact";
import { vi } from "vitest";

import { I18nProvider, type Language } from "../../src/i18n/i18n";

export function renderIn(ui: ComponentChildren, language: Language = "en-US") {
  return render(<I18nProvider language={language}>{ui}</I18nProvider>);
}

// The serious and critical violations axe finds in `root`, as "rule: target" lines.
// (jsdom draws no canvas; axe's colour checks then do without one.)
export async function seriousViolations(root: Element): Promise<string[]> {
  const stubbed = vi.isMockFunction(HTMLCanvasElement.prototype.getContext);
  const noCanvas = stubbed ? null : vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
  const result = await axe.run(root, { resultTypes: ["violations"] }).finally(() => noCanvas?.mockRestore());
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(" ")}`));
}
