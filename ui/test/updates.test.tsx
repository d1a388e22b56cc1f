import { act, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";

import type { AppUpdateCheck } from "../src/api/updates";
import { renderPage } from "./support/render";

const offered: AppUpdateCheck = {
  current_version: "0.1.8",
  latest_version: "0.1.9",
  has_update: true,
  update_mode: "core_silent",
  file_size_bytes: 1000,
  published_at: "",
  is_major_baseline_update: false,
  native_version: "0.1.8",
  active_ui_version: null,
};

async function section() {
  return within((await screen.findByRole("heading", { name: "Updates" })).closest("section")!);
}

describe("the update section", () => {
  it("checks, installs and follows the progress", async () => {
    let finish: (v: string) => void = () => {};
    const { mock } = renderPage("?view=settings", (m) => {
      m.on("check_app_update", offered).on("download_and_install_app_update", () => new Promise((r) => (finish = r)));
    });
    const s = await section();
    fireEvent.click(s.getByRole("button", { name: "Check for updates" }));
    expect(await s.findByText("Version 0.1.9 is available.")).toBeTruthy();
    expect(s.getByText("A new program; the application restarts by itself.")).toBeTruthy();
    fireEvent.click(s.getByRole("button", { name: "Update now" }));
    await waitFor(() => expect(mock.callsOf("download_and_install_app_update")).toEqual([{}]));
    act(() =>
      mock.emit("app-update-progress", {
        stage: "downloading",
        version: "0.1.9",
        downloaded_bytes: 500,
        total_bytes: 1000,
        percent: 50,
        speed_bps: 10,
        detail: "正在高速下载核心更新包...",
      }),
    );
    expect(await s.findByText(/正在高速下载核心更新包\.\.\. 50%/)).toBeTruthy();
    act(() => finish("core_restarting:0.1.9"));
    expect(await s.findByText("Version 0.1.9 installed; restarting…")).toBeTruthy();
  });

  it.each<[string, string]>([
    ["ui_hot_applied:0.1.9.2", "Interface 0.1.9.2 installed; it is used from the next start."],
    ["/home/u/.local/share/wevi/updates/setup.AppImage", "The installer was opened: /home/u/.local/share/wevi/updates/setup.AppImage"],
  ])("reports %s", async (answer, text) => {
    renderPage("?view=settings", (m) => {
      m.on("check_app_update", { ...offered, update_mode: "full_installer" }).on("download_and_install_app_update", answer);
    });
    const s = await section();
    fireEvent.click(s.getByRole("button", { name: "Check for updates" }));
    fireEvent.click(await s.findByRole("button", { name: "Update now" }));
    expect(await s.findByText(text)).toBeTruthy();
  });

  it("shows the latest version and the errors as the core gave them", async () => {
    renderPage("?view=settings", (m) => {
      m.on("check_app_update", { ...offered, has_update: false, update_mode: "none" });
    });
    const s = await section();
    fireEvent.click(s.getByRole("button", { name: "Check for updates" }));
    expect(await s.findByText("You have the latest version.")).toBeTruthy();
    expect(s.queryByRole("button", { name: "Update now" })).toBeNull();
  });

  it("shows a refused install's text", async () => {
    const refusal = "OTA_DOWNGRADE_BLOCKED: 拒绝安装旧版或同版本核心补丁（当前 0.1.8，目标 0.1.8）";
    renderPage("?view=settings", (m) => {
      m.on("check_app_update", offered).fail("download_and_install_app_update", refusal);
    });
    const s = await section();
    fireEvent.click(s.getByRole("button", { name: "Check for updates" }));
    fireEvent.click(await s.findByRole("button", { name: "Update now" }));
    expect((await s.findByRole("alert")).textContent).toContain(refusal);
  });
});
