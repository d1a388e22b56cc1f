import { fireEvent, screen, waitFor, within } from "@testing-library/preact";
import axe from "axe-core";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { AccountSession, SsoChallenge } from "../src/api/account";
import { LINK_CHECK_MS } from "../src/views/account/AccountView";
import { IDLE_CHECK_MS } from "../src/views/account/useAccountSession";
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
  signed_in: true,
  email: "user@example.test",
  display_name: "Fixture User",
  cloud_url: "http://127.0.0.1:9",
  device_id: "dev-1",
  lease: {
    lease_id: "lease-1",
    user_id: "user-1",
    email: "user@example.test",
    device_id: "dev-1",
    node_kind: "linux_desktop",
    display_name: "Desk",
    os_platform: "linux",
    public_key_hex: "ab",
    issued_at_ms: 0,
    expires_at_ms: 1_900_000_000_000,
  },
  cloud_online: true,
  cloud_error: null,
  trust_mode: "trusted",
  temp_idle_timeout_mins: 30,
};

function challenge(over: Partial<SsoChallenge> = {}): SsoChallenge {
  return {
    ticket_id: "sso-1",
    verification_code: "7Q2K",
    authorize_url: "http://127.0.0.1:9/v1/auth/app-sso/sso-1/authorize",
    control_origin: "http://127.0.0.1:9",
    expires_at_ms: Date.now() + 600_000,
    status: "pending",
    approved_email: null,
    approved_name: null,
    trust_mode: "trusted",
    idle_timeout_mins: 30,
    session: null,
    oauth_providers: [],
    ...over,
  };
}

function baseline(m: MockBridge, session: AccountSession = signedOut) {
  m.on("list_connected_hosts", [])
    .on("list_saved_bookmarks", [])
    .on("scan_lan_hosts", [])
    .on("get_account_session", session)
    // The account screen asks the cloud for the profile of whoever is signed in: the account the
    // page started with, or the one a sign-in of the test brings (never the signed-out view, which
    // would undo that sign-in whenever the answer came after it).
    .on("refresh_cloud_policy", session.signed_in ? session : signedIn)
    .on("list_control_oauth_providers", []);
}

// The main window with the account screen open.
async function openAccount(setup: (m: MockBridge) => void, session: AccountSession = signedOut) {
  const page = renderPage("", (m) => {
    baseline(m, session);
    setup(m);
  });
  fireEvent.click(await screen.findByRole("button", { name: "Account" }));
  await screen.findByRole("heading", { level: 2, name: "Account" });
  return page;
}

function type(label: string, value: string) {
  fireEvent.input(screen.getByLabelText(label), { target: { value } });
}

function setServer(value: string) {
  const field = screen.getByLabelText("Cloud server (blank for Wevi Cloud)");
  fireEvent.change(field, { target: { value } });
}

async function seriousViolations(): Promise<string[]> {
  const result = await axe.run(document.body, { rules: { "color-contrast": { enabled: false } } });
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

afterEach(() => {
  vi.useRealTimers();
});

describe("the account entry", () => {
  it("says who is signed in, and the account screen swaps with the devices and back", async () => {
    renderPage("", (m) => baseline(m, signedIn));
    expect(await screen.findByText("Signed in as Fixture User")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Account" }));
    const heading = await screen.findByRole("heading", { level: 2, name: "Account" });
    await waitFor(() => expect(document.activeElement).toBe(heading));
    expect(screen.queryByRole("heading", { name: "Connect to a device" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Back to devices" }));
    expect(await screen.findByRole("heading", { name: "Connect to a device" })).toBeTruthy();
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "Account" })));
  });

  it("the devices section asked for from outside brings the devices back", async () => {
    const { mock } = await openAccount(() => {});
    mock.emit("navigate-main-section", "settings");
    expect(screen.getByRole("heading", { level: 2, name: "Account" })).toBeTruthy();
    mock.emit("navigate-main-section", "devices");
    const heading = await screen.findByRole("heading", { name: "Connected devices" });
    await waitFor(() => expect(document.activeElement).toBe(heading));
  });

  it("reads nothing from any server while signed out and the screen is closed", async () => {
    const { mock } = renderPage("", (m) => baseline(m));
    expect(await screen.findByText("Not signed in")).toBeTruthy();
    expect(mock.calls.map((c) => c.command).filter((c) => /account|sso|oauth/.test(c))).toEqual(["get_account_session"]);
  });
});

describe("password sign-in", () => {
  it.each<[string, () => void, Record<string, unknown>]>([
    [
      "signs in with the password as typed and the server named",
      () => {
        setServer("  https://cloud.example.test/ ");
        type("E-mail", " user@example.test ");
        type("Password", "  pass word ");
      },
      {
        email: " user@example.test ",
        password: "  pass word ",
        displayName: null,
        mode: "login",
        cloudUrl: "  https://cloud.example.test/ ",
      },
    ],
    [
      "sends no server when the field is blank",
      () => {
        setServer("   ");
        type("E-mail", "user@example.test");
        type("Password", "secret1");
      },
      { email: "user@example.test", password: "secret1", displayName: null, mode: "login", cloudUrl: null },
    ],
    [
      "registers with a name",
      () => {
        fireEvent.click(screen.getByLabelText("Create an account"));
        type("E-mail", "new@example.test");
        type("Your name (optional)", "Ada");
        type("Password (at least 6 characters)", "секрет");
      },
      { email: "new@example.test", password: "секрет", displayName: "Ada", mode: "register", cloudUrl: null },
    ],
    [
      "registers without a name when the name is blank",
      () => {
        fireEvent.click(screen.getByLabelText("Create an account"));
        type("E-mail", "new@example.test");
        type("Your name (optional)", "  ");
        type("Password (at least 6 characters)", "secret1");
      },
      { email: "new@example.test", password: "secret1", displayName: null, mode: "register", cloudUrl: null },
    ],
    [
      "sets up a local account with neither password nor server",
      () => {
        setServer("https://cloud.example.test");
        type("E-mail", "me@lan.local");
        type("Password", "typed before");
        fireEvent.click(screen.getByLabelText("Use this computer on the local network only"));
      },
      { email: "me@lan.local", password: "", displayName: null, mode: "lan", cloudUrl: null },
    ],
  ])("%s", async (_name, fill, expected) => {
    const { mock } = await openAccount((m) => m.on("sign_in_ortelan_account", signedIn));
    fill();
    const submitName = { login: "Sign in", register: "Create account", lan: "Use locally" }[expected.mode as string]!;
    fireEvent.click(screen.getByRole("button", { name: submitName }));
    await waitFor(() => expect(mock.callsOf("sign_in_ortelan_account")).toEqual([expected]));
    // Signed in: the account's details replace the form, the header follows.
    expect(await screen.findByRole("heading", { name: "Account details" })).toBeTruthy();
    expect(screen.getByText("user@example.test")).toBeTruthy();
    expect(screen.getByText("http://127.0.0.1:9")).toBeTruthy();
    expect(screen.getByText("Signed in as Fixture User")).toBeTruthy();
    expect(screen.queryByLabelText("Password")).toBeNull();
  });

  it("shows the command's error and keeps what was typed", async () => {
    const { mock } = await openAccount((m) => m.fail("sign_in_ortelan_account", "invalid email or password"));
    type("E-mail", "user@example.test");
    type("Password", "wrong");
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    expect((await screen.findByRole("alert")).textContent).toBe("invalid email or password");
    expect((screen.getByLabelText("E-mail") as HTMLInputElement).value).toBe("user@example.test");
    expect((screen.getByLabelText("Password") as HTMLInputElement).value).toBe("wrong");
    expect(mock.callsOf("sign_in_ortelan_account")).toHaveLength(1);
    expect(screen.queryByRole("heading", { name: "Account details" })).toBeNull();
  });

  it("sends nothing without an e-mail, and one sign-in while one runs", async () => {
    const { mock } = await openAccount((m) => m.hang("sign_in_ortelan_account"));
    const submit = screen.getByRole("button", { name: "Sign in" }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    type("E-mail", "user@example.test");
    fireEvent.click(submit);
    expect((await screen.findByText(/Signing in…/)).textContent).toContain("at most 30 s");
    fireEvent.click(submit);
    fireEvent.submit(submit.closest("form")!);
    expect(mock.callsOf("sign_in_ortelan_account")).toHaveLength(1);
  });
});

describe("the signed-in account", () => {
  it("shows the cloud link's state and error, and a temporary session's idle minutes", async () => {
    await openAccount(() => {}, {
      ...signedIn,
      cloud_online: false,
      cloud_error: "signaling: connection refused",
      trust_mode: "temporary",
      temp_idle_timeout_mins: 45,
    });
    const details = screen.getByRole("region", { name: "Account details" });
    expect(within(details).getByText("Not connected")).toBeTruthy();
    expect(within(details).getByText(/signaling: connection refused/)).toBeTruthy();
    expect(within(details).getByText("Temporary: ends after 45 minutes without use")).toBeTruthy();
  });

  it("reads the account again while it is shown, so the cloud link's state follows", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout"], shouldAdvanceTime: true });
    let current: AccountSession = { ...signedIn, cloud_online: false, cloud_error: "signal connect failed: refused" };
    await openAccount((m) => m.on("get_account_session", () => current), current);
    expect(screen.getByText("Not connected")).toBeTruthy();
    current = { ...signedIn, cloud_online: true };
    // The view's timer starts once it is painted: the clock is moved on until the read came.
    await waitFor(async () => {
      await vi.advanceTimersByTimeAsync(LINK_CHECK_MS);
      expect(screen.getByText("Connected")).toBeTruthy();
    }, { timeout: 10 * LINK_CHECK_MS });
    expect(screen.queryByText(/signal connect failed/)).toBeNull();
  });

  it("a local account names no server and no cloud link", async () => {
    await openAccount(() => {}, { ...signedIn, display_name: "", email: "me@lan.local", cloud_url: null, lease: null });
    const details = screen.getByRole("region", { name: "Account details" });
    expect(within(details).getByText("Local network only")).toBeTruthy();
    expect(within(details).queryByText("Cloud link")).toBeNull();
    expect(screen.getByText("Signed in as me@lan.local")).toBeTruthy();
  });

  it("signs out after asking, and not when the question is cancelled", async () => {
    const { mock } = await openAccount((m) => m.on("sign_out_account", signedOut), signedIn);
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    let dialog = await screen.findByRole("dialog", { name: "Sign out of Fixture User?" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(mock.callsOf("sign_out_account")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    dialog = await screen.findByRole("dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: "Sign out" }));
    await waitFor(() => expect(mock.callsOf("sign_out_account")).toEqual([{}]));
    expect(await screen.findByRole("heading", { name: "Sign in" })).toBeTruthy();
    expect(screen.getByText("Not signed in")).toBeTruthy();
    // Our own sign-out's event tells the user nothing new.
    mock.emit("account-remotely-signed-out", { by: "local_user" });
    await waitFor(() => expect(mock.callsOf("get_account_session").length).toBeGreaterThan(1));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("renews the session with the cloud and shows the renewed account and lease; the cloud's refusal as it stands", async () => {
    const renewed: AccountSession = {
      ...signedIn,
      display_name: "Renewed Name",
      cloud_online: false,
      lease: { ...signedIn.lease!, lease_id: "lease-2", expires_at_ms: 1_950_000_000_000 },
    };
    const { mock } = await openAccount((m) => m.fail("refresh_cloud_session", "invalid refresh token"), signedIn);
    const details = screen.getByRole("region", { name: "Account details" });
    fireEvent.click(within(details).getByRole("button", { name: "Renew session" }));
    expect((await within(details).findByRole("alert")).textContent).toBe("invalid refresh token");
    expect(screen.getByText("Signed in as Fixture User")).toBeTruthy();
    mock.on("refresh_cloud_session", renewed).on("get_account_session", renewed);
    fireEvent.click(within(details).getByRole("button", { name: "Renew session" }));
    expect(await screen.findByText("Signed in as Renewed Name")).toBeTruthy();
    expect(within(screen.getByRole("region", { name: "Account details" })).getByRole("status").textContent).toBe(
      "The session was renewed: new sign-in tokens and a new device lease.",
    );
    const until = new Date(1_950_000_000_000).toLocaleString("en-US");
    expect(screen.getByText(`Device lease valid until ${until}`)).toBeTruthy();
    expect(mock.callsOf("refresh_cloud_session")).toEqual([{}, {}]);
  });

  it.each([
    ["a temporary session, which holds no refresh token", { trust_mode: "temporary" }],
    ["a local account", { cloud_url: null, lease: null }],
  ])("offers no renewal for %s", async (_what, over) => {
    await openAccount(() => {}, { ...signedIn, ...over });
    const details = screen.getByRole("region", { name: "Account details" });
    expect(within(details).queryByRole("button", { name: "Renew session" })).toBeNull();
    expect(within(details).getByRole("button", { name: "Sign out" })).toBeTruthy();
  });

  it("follows the cloud's profile change and a sign-out from elsewhere, saying who did it", async () => {
    let current = signedIn;
    const { mock } = await openAccount((m) => m.on("get_account_session", () => current), signedIn);
    mock.emit("account-profile-updated", { ...signedIn, display_name: "Renamed" });
    expect(await screen.findByText("Signed in as Renamed")).toBeTruthy();
    current = signedOut;
    mock.emit("account-remotely-signed-out", { by: "android" });
    expect(await screen.findByRole("heading", { name: "Sign in" })).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe("A device of your account (android) signed this computer out.");
    current = signedIn;
    mock.on("sign_in_ortelan_account", signedIn);
    type("E-mail", "user@example.test");
    type("Password", "secret1");
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await screen.findByRole("heading", { name: "Account details" });
    current = signedOut;
    mock.emit("account-remotely-signed-out", { by: "cloud" });
    expect(await screen.findByText("Wevi Cloud signed this computer out.")).toBeTruthy();
  });
});

describe("reads of the account", () => {
  it("an older read that answers after a sign-in does not undo it", async () => {
    let release: (v: AccountSession) => void = () => {};
    const { mock } = await openAccount((m) => m.on("sign_in_ortelan_account", signedIn));
    mock.on("get_account_session", () => new Promise<AccountSession>((resolve) => (release = resolve)));
    mock.emit("account-remotely-signed-out", { by: "cloud" });
    await waitFor(() => expect(mock.callsOf("get_account_session")).toHaveLength(2));
    type("E-mail", "user@example.test");
    type("Password", "secret1");
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await screen.findByRole("heading", { name: "Account details" });
    release(signedOut);
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.getByRole("heading", { name: "Account details" })).toBeTruthy();
    expect(screen.getByText("Signed in as Fixture User")).toBeTruthy();
  });

  it.each([
    ["before the account is read again", true],
    ["after the account was read again", false],
  ])(
    "a profile refresh asked before the cloud signed this computer out, answering %s, does not sign it back in",
    async (_when, readHeld) => {
      let current = signedIn;
      let answerRefresh: (v: AccountSession) => void = () => {};
      const { mock } = await openAccount(
        (m) =>
          m
            .on("get_account_session", () => current)
            .on("refresh_cloud_policy", () => new Promise<AccountSession>((resolve) => (answerRefresh = resolve))),
        signedIn,
      );
      await screen.findByRole("heading", { name: "Account details" });
      await waitFor(() => expect(mock.callsOf("refresh_cloud_policy")).toHaveLength(1));
      let answerRead: (v: AccountSession) => void = () => {};
      if (readHeld)
        mock.on("get_account_session", () => new Promise<AccountSession>((resolve) => (answerRead = resolve)));
      current = signedOut;
      mock.emit("account-remotely-signed-out", { by: "cloud" });
      if (!readHeld) expect(await screen.findByRole("heading", { name: "Sign in" })).toBeTruthy();
      answerRefresh(signedIn);
      answerRead(signedOut);
      await new Promise((r) => setTimeout(r, 0));
      expect(await screen.findByRole("heading", { name: "Sign in" })).toBeTruthy();
      expect(screen.queryByRole("heading", { name: "Account details" })).toBeNull();
      expect(screen.getByText("Wevi Cloud signed this computer out.")).toBeTruthy();
    },
  );
});

describe("a temporary session", () => {
  it("ends after its idle minutes without use, and use puts the end off", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const temporary = { ...signedIn, trust_mode: "temporary", temp_idle_timeout_mins: 5 };
    const { mock } = renderPage("", (m) => {
      baseline(m, temporary);
      m.on("expire_temporary_session", signedOut);
    });
    await screen.findByText("Signed in as Fixture User");
    await vi.advanceTimersByTimeAsync(4 * 60_000);
    fireEvent.keyDown(document.body, { key: "a" });
    await vi.advanceTimersByTimeAsync(4 * 60_000);
    expect(mock.callsOf("expire_temporary_session")).toEqual([]);
    await vi.advanceTimersByTimeAsync(60_000 + IDLE_CHECK_MS);
    expect(mock.callsOf("expire_temporary_session")).toEqual([{}]);
    fireEvent.click(screen.getByRole("button", { name: "Account" }));
    expect((await screen.findByRole("status")).textContent).toBe(
      "The temporary session ended after 5 minutes without use.",
    );
  });

  it("a trusted session never ends by itself", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const { mock } = renderPage("", (m) => baseline(m, signedIn));
    await screen.findByText("Signed in as Fixture User");
    await vi.advanceTimersByTimeAsync(60 * 60_000);
    expect(mock.callsOf("expire_temporary_session")).toEqual([]);
  });
});

describe("browser sign-in", () => {
  async function chooseBrowser(setup: (m: MockBridge) => void) {
    const page = await openAccount(setup);
    fireEvent.click(screen.getByLabelText("Browser"));
    return page;
  }

  it("offers the server's providers and starts with the one picked", async () => {
    const providers = [
      { provider_code: "github", display_name: "GitHub", icon_url: "" },
      { provider_code: "gitee", display_name: "", icon_url: "" },
    ];
    const { mock } = await openAccount((m) =>
      m
        .on("list_control_oauth_providers", (a) => (a.cloudUrl ? providers : []))
        .on("start_control_app_sso_login", challenge())
        .hang("poll_control_app_sso_login"),
    );
    setServer("http://127.0.0.1:9");
    fireEvent.click(screen.getByLabelText("Browser"));
    fireEvent.click(await screen.findByRole("button", { name: "Continue with GitHub" }));
    expect(screen.getByRole("button", { name: "Continue with gitee" })).toBeTruthy();
    await waitFor(() =>
      expect(mock.callsOf("start_control_app_sso_login")).toEqual([
        { providerHint: "github", cloudUrl: "http://127.0.0.1:9" },
      ]),
    );
    expect(mock.callsOf("list_control_oauth_providers")).toEqual([{ cloudUrl: "http://127.0.0.1:9" }]);
    expect(await screen.findByText("7Q2K")).toBeTruthy();
    expect(screen.getByText("http://127.0.0.1:9/v1/auth/app-sso/sso-1/authorize")).toBeTruthy();
  });

  it("asks for the server's providers again when another server is named", async () => {
    const { mock } = await chooseBrowser(() => {});
    await waitFor(() => expect(mock.callsOf("list_control_oauth_providers")).toEqual([{ cloudUrl: null }]));
    setServer("http://127.0.0.1:9");
    await waitFor(() =>
      expect(mock.callsOf("list_control_oauth_providers")).toEqual([{ cloudUrl: null }, { cloudUrl: "http://127.0.0.1:9" }]),
    );
  });

  it("waits for the approval and signs in with the session it brings", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"], shouldAdvanceTime: true });
    const answers = [
      challenge(),
      challenge({ status: "approved", session: null }),
      challenge({ status: "approved", session: signedIn }),
    ];
    const { mock } = await chooseBrowser((m) =>
      m.on("start_control_app_sso_login", challenge()).on("poll_control_app_sso_login", () => answers.shift()),
    );
    fireEvent.click(await screen.findByRole("button", { name: "Continue in the browser" }));
    await waitFor(() =>
      expect(mock.callsOf("start_control_app_sso_login")).toEqual([{ providerHint: null, cloudUrl: null }]),
    );
    expect(await screen.findByText("Waiting for your approval in the browser…")).toBeTruthy();
    for (let i = 0; i < 3; i++) await vi.advanceTimersByTimeAsync(2_000);
    expect(mock.callsOf("poll_control_app_sso_login")).toEqual(Array(3).fill({ ticketId: "sso-1" }));
    expect(await screen.findByRole("heading", { name: "Account details" })).toBeTruthy();
    expect(screen.getByText("Signed in as Fixture User")).toBeTruthy();
    // Ended by its approval: nothing is cancelled and nothing more is asked.
    await vi.advanceTimersByTimeAsync(6_000);
    expect(mock.callsOf("poll_control_app_sso_login")).toHaveLength(3);
    expect(mock.callsOf("cancel_control_app_sso_login")).toEqual([]);
  });

  it.each([
    ["expired", "The browser sign-in expired. Start it again."],
    ["cancelled", "The browser sign-in was cancelled. Start it again."],
    ["denied", "The browser sign-in ended (denied). Start it again."],
  ])("a ticket %s ends the wait with what to do next", async (status, text) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"], shouldAdvanceTime: true });
    const { mock } = await chooseBrowser((m) =>
      m.on("start_control_app_sso_login", challenge()).on("poll_control_app_sso_login", challenge({ status })),
    );
    fireEvent.click(await screen.findByRole("button", { name: "Continue in the browser" }));
    await screen.findByText("7Q2K");
    await vi.advanceTimersByTimeAsync(2_000);
    expect((await screen.findByRole("alert")).textContent).toBe(text);
    expect(screen.getByRole("button", { name: "Continue in the browser" })).toBeTruthy();
    expect(mock.callsOf("cancel_control_app_sso_login")).toEqual([]);
  });

  it("shows a failed ask and asks again", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"], shouldAdvanceTime: true });
    const answers: (() => unknown)[] = [
      () => Promise.reject("App SSO poll failed: connection refused"),
      () => challenge({ status: "approved", session: signedIn }),
    ];
    const { mock } = await chooseBrowser((m) =>
      m.on("start_control_app_sso_login", challenge()).on("poll_control_app_sso_login", () => answers.shift()!()),
    );
    fireEvent.click(await screen.findByRole("button", { name: "Continue in the browser" }));
    await screen.findByText("7Q2K");
    await vi.advanceTimersByTimeAsync(2_000);
    expect((await screen.findByRole("alert")).textContent).toBe("App SSO poll failed: connection refused");
    await vi.advanceTimersByTimeAsync(2_000);
    expect(await screen.findByRole("heading", { name: "Account details" })).toBeTruthy();
    expect(mock.callsOf("poll_control_app_sso_login")).toHaveLength(2);
  });

  it("shows a start that failed, and the providers' error beside the server's own page", async () => {
    const { mock } = await chooseBrowser((m) =>
      m
        .fail("list_control_oauth_providers", "invalid OAuth providers JSON: expected a sequence")
        .fail("start_control_app_sso_login", "仅支持打开 http/https 链接"),
    );
    expect((await screen.findByRole("alert")).textContent).toBe("invalid OAuth providers JSON: expected a sequence");
    fireEvent.click(screen.getByRole("button", { name: "Continue in the browser" }));
    await waitFor(() =>
      expect(screen.getAllByRole("alert").map((a) => a.textContent)).toContain("仅支持打开 http/https 链接"),
    );
    expect(mock.callsOf("poll_control_app_sso_login")).toEqual([]);
  });

  it.each([
    ["its cancel button", () => fireEvent.click(screen.getByRole("button", { name: "Cancel browser sign-in" }))],
    ["going back to the devices", () => fireEvent.click(screen.getByRole("button", { name: "Back to devices" }))],
    ["choosing the password", () => fireEvent.click(screen.getByLabelText("E-mail and password"))],
  ])("is cancelled by %s", async (_name, leave) => {
    const { mock } = await chooseBrowser((m) =>
      m
        .on("start_control_app_sso_login", challenge())
        .hang("poll_control_app_sso_login")
        .on("cancel_control_app_sso_login", null),
    );
    fireEvent.click(await screen.findByRole("button", { name: "Continue in the browser" }));
    await screen.findByText("7Q2K");
    leave();
    await waitFor(() => expect(mock.callsOf("cancel_control_app_sso_login")).toEqual([{}]));
    expect(screen.queryByText("7Q2K")).toBeNull();
  });
});

describe("accessibility of the account screens", () => {
  it.each<[string, AccountSession, (m: MockBridge) => void, () => Promise<unknown>]>([
    ["password sign-in", signedOut, () => {}, () => screen.findByLabelText("Password")],
    [
      "registration",
      signedOut,
      () => {},
      async () => {
        fireEvent.click(screen.getByLabelText("Create an account"));
        return screen.findByLabelText("Your name (optional)");
      },
    ],
    [
      "browser sign-in with providers and an error",
      signedOut,
      (m) =>
        m
          .on("list_control_oauth_providers", [{ provider_code: "github", display_name: "GitHub", icon_url: "" }])
          .fail("start_control_app_sso_login", "App SSO start failed: connection refused"),
      async () => {
        fireEvent.click(screen.getByLabelText("Browser"));
        fireEvent.click(await screen.findByRole("button", { name: "Continue with GitHub" }));
        return screen.findByRole("alert");
      },
    ],
    [
      "browser sign-in waiting",
      signedOut,
      (m) => m.on("start_control_app_sso_login", challenge()).hang("poll_control_app_sso_login"),
      async () => {
        fireEvent.click(screen.getByLabelText("Browser"));
        fireEvent.click(await screen.findByRole("button", { name: "Continue in the browser" }));
        return screen.findByText("7Q2K");
      },
    ],
    [
      "the account",
      { ...signedIn, cloud_error: "offline" },
      () => {},
      () => screen.findByRole("heading", { name: "Account details" }),
    ],
    [
      "the sign-out question",
      signedIn,
      () => {},
      async () => {
        fireEvent.click(await screen.findByRole("button", { name: "Sign out" }));
        return screen.findByRole("dialog");
      },
    ],
  ])("%s", async (_name, session, setup, reach) => {
    await openAccount(setup, session);
    await reach();
    expect(await seriousViolations()).toEqual([]);
  });
});
