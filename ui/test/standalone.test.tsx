import { screen, waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";

import { parseLaunchLink, percentDecode } from "../src/api/launch";
import { renderPage } from "./support/render";

describe("launch links", () => {
  it.each([
    ["a+b%20c", "a b c"],
    ["100%", "100%"],
    ["%4", "%4"],
    ["%zz1", "%zz1"],
    ["%e9", "\uFFFD"],
    ["%C3%A9", "é"],
  ])("percent-decodes %s", (text, expected) => {
    expect(percentDecode(text)).toBe(expected);
  });

  it.each<[string, object | null]>([
    ["weviremote://launch?host=h&target=t&pkg=com.a.b", { host: "h", target: "t", package_name: "com.a.b", standalone: true, orientation: null, title: null }],
    ["weviremote://launch/?host=h&vm=t&pkg=com.a.b&standalone=FALSE", { target: "t", standalone: false }],
    ["weviremote://launch?host=h&target=t&pkg=com.a.b&standalone=no&orientation=L&title=My%20App&addr=10.0.0.5%3A17582", { standalone: true, orientation: "landscape", title: "My App", addr: "10.0.0.5:17582" }],
    ["weviremote://Launch?host=h&target=t&pkg=com.a.b", null],
    ["weviremote://launch", null],
    ["weviremote://launch?host=h&target=t&pkg=com", null],
    ["weviremote://launch?host=h&target=t&pkg=.com.a", null],
    ["weviremote://launch?host=%20&target=t&pkg=com.a.b", null],
    ["http://example.test/launch?host=h&target=t&pkg=com.a.b", null],
  ])("reads %s", (text, expected) => {
    const got = parseLaunchLink(text);
    if (expected === null) expect(got).toBeNull();
    else expect(got).toMatchObject(expected);
  });
});

describe("the standalone window", () => {
  it("makes the linked app ready, then shows its target's remote screen", async () => {
    const uri = "weviremote://launch?host=host-1&target=display-0&pkg=com.example.app&standalone=1&title=Notes";
    const { mock } = renderPage(`?view=standalone&uri=${encodeURIComponent(uri)}`, (m) =>
      m.on("ensure_zivara_app_ready", { host_id: "host-1", host_name: "Studio", targets: [] }),
    );
    await waitFor(() =>
      expect(mock.callsOf("ensure_zivara_app_ready")).toEqual([
        {
          launch: { host: "host-1", target: "display-0", package_name: "com.example.app", standalone: true, orientation: null, title: "Notes" },
        },
      ]),
    );
    expect(await screen.findByRole("heading", { name: "Remote screen" })).toBeTruthy();
  });

  it("says so when the link cannot be read", async () => {
    renderPage("?view=standalone&uri=nonsense");
    expect((await screen.findByRole("alert")).textContent).toBe("This window's launch link cannot be read.");
  });
});
