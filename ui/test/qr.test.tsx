import { fireEvent, screen } from "@testing-library/preact";
import axe from "axe-core";
import { describe, expect, it } from "vitest";

import type { AccountSession } from "../src/api/account";
import type { DesktopQrChallenge, ScannedQrLogin } from "../src/api/qr";
import type { MockBridge } from "./support/mockBridge";
import { renderPage } from "./support/render";

const signedOut: AccountSession = {
  signed_in: false,
  device_id: "",
  cloud_online: false,
  trust_mode: "trusted",
  temp_idle_timeout_mins: 30,
};
const signedIn: AccountSession = {
  ...signedOut,
  signed_in: true,
  email: "phone@example.test",
  display_name: "Phone User",
  cloud_url: "http://127.0.0.1:9",
  device_id: "dev-1",
  cloud_online: true,
};
const link = "weviremote://qrlogin?v=1&id=wqr_0123&n=abc&dev=dev-1&name=Lab%20PC&os=linux&pk=&lan=&cid=&cloud=x";

function challenge(over: Partial<DesktopQrChallenge> = {}): DesktopQrChallenge {
  return {
    qr_id: "wqr_0123",
    qr_uri: link,
    expires_at_ms: Date.now() + 180_000,
    status: "pending",
    scanner_email: null,
    scanner_name: null,
    trust_mode: "trusted",
    idle_timeout_mins: 30,
    session: null,
    ...over,
  };
}

async function openAccount(setup: (m: MockBridge) => void, session = signedOut) {
  const page = renderPage("", (m) => {
    m.on("list_connected_hosts", [])
      .on("list_saved_bookmarks", [])
      .on("scan_lan_hosts", [])
      .on("get_account_session", session)
      .on("refresh_cloud_policy", session)
      .on("list_control_oauth_providers", []);
    setup(m);
  });
  fireEvent.click(await screen.findByRole("button", { name: "Account" }));
  await screen.findByRole("heading", { level: 2, name: "Account" });
  return page;
}

async function violations(): Promise<string[]> {
  const result = await axe.run(document.body, { rules: { "color-contrast": { enabled: false } } });
  return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id);
}

describe("QR sign-in", () => {
  it("shows the code for the named server, follows the scan and signs in once confirmed", async () => {
    const answers = [
      challenge({ status: "scanned", scanner_name: "Phone User" }),
      challenge({ status: "confirmed", session: signedIn }),
    ];
    const { mock } = await openAccount((m) =>
      m.on("start_desktop_qr_login", challenge()).on("poll_desktop_qr_login", () => answers.shift()),
    );
    fireEvent.change(screen.getByLabelText("Cloud server (blank for Wevi Cloud)"), {
      target: { value: "http://127.0.0.1:9" },
    });
    fireEvent.click(screen.getByRole("radio", { name: "QR code" }));
    const image = await screen.findByRole("img", { name: "Sign-in code for this computer" });
    expect(image.querySelector("path")?.getAttribute("d")).toMatch(/^M\d+ \d+h1v1h-1z/);
    expect(screen.getByText(link)).toBeTruthy();
    expect(mock.callsOf("start_desktop_qr_login")).toEqual([{ cloudUrl: "http://127.0.0.1:9" }]);
    expect(await screen.findByText("Waiting for a phone to scan the code…")).toBeTruthy();
    expect(await violations()).toEqual([]);
    expect(
      await screen.findByText("Scanned by Phone User. Confirm the sign-in on the phone.", {}, { timeout: 5000 }),
    ).toBeTruthy();
    expect(await screen.findByRole("heading", { name: "Account details" }, { timeout: 5000 })).toBeTruthy();
    expect(screen.getByText("Signed in as Phone User")).toBeTruthy();
    expect(mock.callsOf("poll_desktop_qr_login")).toEqual([{ qrId: "wqr_0123" }, { qrId: "wqr_0123" }]);
  });

  it("offers a new code once the code expired, and shows a failed start", async () => {
    let starts = 0;
    const { mock } = await openAccount((m) =>
      m
        .on("start_desktop_qr_login", () => (++starts === 1 ? challenge() : Promise.reject("unable to bind local QR auth listener: x")))
        .on("poll_desktop_qr_login", challenge({ status: "expired", qr_uri: "", expires_at_ms: 0 })),
    );
    fireEvent.click(screen.getByRole("radio", { name: "QR code" }));
    expect((await screen.findByRole("alert", {}, { timeout: 5000 })).textContent).toBe("The code expired.");
    expect(screen.queryByRole("img")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "New code" }));
    expect((await screen.findByRole("alert")).textContent).toBe("unable to bind local QR auth listener: x");
    expect(mock.callsOf("start_desktop_qr_login")).toHaveLength(2);
    expect(mock.callsOf("start_desktop_qr_login")[0]).toEqual({ cloudUrl: null });
  });
});

describe("another computer's code", () => {
  const scanned: ScannedQrLogin = {
    qr_uri: link,
    qr_id: "wqr_0123",
    desktop_device_id: "dev-1",
    desktop_name: "Lab PC",
    os_platform: "linux",
    lan_addrs: [],
    cloud_qr_id: null,
    cloud_url: "x",
  };

  it("reads the link, asks, and shows the core's refusal as it stands", async () => {
    const { mock } = await openAccount(
      (m) =>
        m.on("scan_qr_login_uri", scanned).fail("confirm_qr_login_uri", "仅允许使用手机端扫码授权电脑登录"),
      signedIn,
    );
    fireEvent.input(screen.getByLabelText("Pairing link"), { target: { value: ` ${link} ` } });
    fireEvent.click(screen.getByRole("button", { name: "Read the code" }));
    expect(await screen.findByText("Let Lab PC (linux) sign in to your account?")).toBeTruthy();
    expect(mock.callsOf("scan_qr_login_uri")).toEqual([{ qrUri: ` ${link} ` }]);
    fireEvent.click(screen.getByRole("radio", { name: "Sign it out after a time without use" }));
    fireEvent.input(screen.getByLabelText("Minutes without use (5 to 720)"), { target: { value: "45" } });
    expect(await violations()).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Allow sign-in" }));
    expect((await screen.findByRole("alert")).textContent).toBe("仅允许使用手机端扫码授权电脑登录");
    expect(mock.callsOf("confirm_qr_login_uri")).toEqual([
      { qrUri: link, trustMode: "temporary", idleTimeoutMins: 45 },
    ]);
  });

  it("shows a link the core refuses and sends no confirm", async () => {
    const { mock } = await openAccount((m) => m.fail("scan_qr_login_uri", "无效的 Wevi 远程登录二维码"), signedIn);
    fireEvent.input(screen.getByLabelText("Pairing link"), { target: { value: "hello" } });
    fireEvent.click(screen.getByRole("button", { name: "Read the code" }));
    expect((await screen.findByRole("alert")).textContent).toBe("无效的 Wevi 远程登录二维码");
    expect(screen.queryByRole("button", { name: "Allow sign-in" })).toBeNull();
    expect(mock.callsOf("confirm_qr_login_uri")).toEqual([]);
  });
});
