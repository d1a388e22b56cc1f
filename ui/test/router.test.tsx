import { render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";

import { I18nProvider } from "../src/i18n/i18n";
import { parseRoute, Router } from "../src/router";

describe("the view parameter", () => {
  it.each([
    ["", "main"],
    ["?view=main", "main"],
    ["?view=settings", "settings"],
    ["?view=vm&hostId=10.0.0.5%3A9000&targetId=main_display", "vm"],
    ["?view=standalone&uri=x", "standalone"],
    ["?view=host-guard", "host-guard"],
    ["?view=crash&lang=zh-CN&theme=dark", "crash"],
    ["?view=nothing", null],
  ])("%s picks %s", (search, view) => {
    expect(parseRoute(search).view).toBe(view);
  });

  it("keeps the view's own parameters, decoded", () => {
    const route = parseRoute("?view=vm&hostId=10.0.0.5%3A9000&targetId=main_display");
    expect(route.params.get("hostId")).toBe("10.0.0.5:9000");
    expect(route.params.get("targetId")).toBe("main_display");
  });

  it("names an unknown view instead of showing another", () => {
    render(
      <I18nProvider language="en-US">
        <Router route={parseRoute("?view=nothing")} />
      </I18nProvider>,
    );
    expect(screen.getByRole("alert").textContent).toContain("nothing");
  });
});
