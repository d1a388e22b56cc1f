// axe over the rendered page: its serious and critical violations, as
// "rule: targets". Colour contrast needs a real layout, which jsdom has not.
import axe from "axe-core";

export async function seriousViolations(): Promise<string[]> {
  const result = await axe.run(document.body, { rules: { "color-contrast": { enabled: false } } });
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}
