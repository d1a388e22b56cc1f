import { fireEvent, screen, waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";

import { renderPage } from "./support/render";

const report = {
  report_id: "r-1",
  product: "wevi-remote",
  app_version: "0.1.8",
  crash_kind: "panic",
  signal_or_code: "SIGSEGV",
  error_summary: "<img src=x onerror=alert(1)>",
  occurred_at_ms: 1_700_000_000_000,
};

describe("the crash dialog", () => {
  it("shows the report as text", async () => {
    renderPage("?view=crash&lang=en-US&theme=dark", (m) => m.on("get_pending_crash_report", report));
    expect(await screen.findByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(document.querySelector("img")).toBeNull();
  });

  it.each<[string, string[], string, string[], string | null]>([
    ["the default consent", [], "", ["environment"], null],
    ["a note with its consent", ["My note"], "it froze", ["environment", "user_note"], "it froze"],
    ["a note without its consent", [], "it froze", ["environment"], null],
    ["nothing", ["System summary (platform, versions, locale)"], "", [], null],
    ["everything", ["Recent steps before the crash", "My note"], "x", ["environment", "breadcrumbs", "user_note"], "x"],
  ])("sends %s", async (_name, toggles, note, fields, userNote) => {
    const { mock } = renderPage("?view=crash&lang=en-US&theme=dark", (m) =>
      m.on("get_pending_crash_report", report).on("submit_anonymous_crash_report", { ok: true }),
    );
    await screen.findByText("SIGSEGV", { exact: false });
    for (const label of toggles) fireEvent.click(screen.getByLabelText(label));
    if (note) fireEvent.input(screen.getByLabelText("Note (optional)"), { target: { value: note } });
    fireEvent.click(screen.getByRole("button", { name: "Send report" }));
    await waitFor(() =>
      expect(mock.callsOf("submit_anonymous_crash_report")).toEqual([
        { reportId: "r-1", consentedFields: fields, userNote, relaunchAfter: true },
      ]),
    );
    expect(await screen.findByText("Done.")).toBeTruthy();
  });

  it("discards without relaunch when that is unticked", async () => {
    const { mock } = renderPage("?view=crash&lang=en-US&theme=dark", (m) =>
      m.on("get_pending_crash_report", report).on("dismiss_pending_crash_report", null),
    );
    fireEvent.click(await screen.findByLabelText("Start Wevi Zivara again afterwards"));
    fireEvent.click(screen.getByRole("button", { name: "Don't send" }));
    await waitFor(() => expect(mock.callsOf("dismiss_pending_crash_report")).toEqual([{ reportId: "r-1", relaunchAfter: false }]));
  });

  it("shows an upload failure and lets the user try again", async () => {
    renderPage("?view=crash&lang=en-US&theme=dark", (m) =>
      m.on("get_pending_crash_report", report).fail("submit_anonymous_crash_report", "ERR_CRASH_REPORT_NOT_FOUND"),
    );
    fireEvent.click(await screen.findByRole("button", { name: "Send report" }));
    expect((await screen.findByRole("alert")).textContent).toBe("ERR_CRASH_REPORT_NOT_FOUND");
    expect((screen.getByRole("button", { name: "Send report" }) as HTMLButtonElement).disabled).toBe(false);
  });
});
