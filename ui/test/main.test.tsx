import { act, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";

import type { AuthPendingNotice, ConnectedHost, DiscoveredPeer } from "../src/api/connection";
import { CONNECTED_MARK } from "../src/views/main/MainView";
import type { MockBridge } from "./support/mockBridge";
import { renderPage } from "./support/render";

const host: ConnectedHost = {
  host_id: "host-1",
  host_name: "Studio",
  host_platform: "linux",
  addr: "10.0.0.5:17582",
  connected: true,
  transport_kind: "direct_p2p",
  rtt_ms: 7,
  targets: [
    { id: "display-0", name: "Display 1 · Virtual-1 (Primary)", status: "online", resolution: [1920, 1080], refresh_rate: 60 },
  ],
};

const notice: AuthPendingNotice = {
  attempt_id: "attempt-7",
  host_id: "host-1",
  host_name: "Studio",
  request_id: "req-1",
  timeout_secs: 30,
  credential_accepted: false,
  manual_approval_active: false,
};

// A connect that stays open until the test settles it.
function pendingConnect(mock: MockBridge) {
  const held: { resolve: (h: ConnectedHost) => void; reject: (e: unknown) => void } = {
    resolve: () => {},
    reject: () => {},
  };
  mock.on(
    "connect_zivara_host",
    () =>
      new Promise<ConnectedHost>((resolve, reject) => {
        held.resolve = resolve;
        held.reject = reject;
      }),
  );
  return held;
}

function baseline(mock: MockBridge) {
  mock
    .on("list_connected_hosts", [])
    .on("list_saved_bookmarks", [])
    .on("scan_lan_hosts", [])
    .on("list_cloud_mesh_nodes", [])
    .on("open_vm_zivara_window", null);
}

async function typeAddress(addr: string, pin?: string) {
  fireEvent.input(await screen.findByLabelText("Address (host or host:port)"), { target: { value: addr } });
  if (pin !== undefined) fireEvent.input(screen.getByLabelText("Security PIN (optional)"), { target: { value: pin } });
}

describe("connect by address", () => {
  it("sends the address, the PIN, the remember choice and the trust asked for, and empties the PIN field", async () => {
    performance.clearMarks(CONNECTED_MARK);
    const { mock } = renderPage("", (m) => {
      baseline(m);
      m.on("connect_zivara_host", host);
    });
    await typeAddress(" 10.0.0.5 ", "4321");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await waitFor(() => expect(mock.callsOf("connect_zivara_host")).toHaveLength(1));
    expect((screen.getByLabelText("Ask the host to trust this device") as HTMLInputElement).checked).toBe(false);
    expect(mock.callsOf("connect_zivara_host")[0]).toEqual({
      addr: "10.0.0.5",
      securityPin: "4321",
      remember: true,
      trustDevice: false,
    });
    expect((screen.getByLabelText("Security PIN (optional)") as HTMLInputElement).value).toBe("");
    // A fresh connect opens the host's first target in a remote window, its answer marked first.
    await waitFor(() =>
      expect(mock.callsOf("open_vm_zivara_window")).toEqual([
        { hostId: "host-1", targetId: "display-0", title: "Studio · Display 1 · Virtual-1 (Primary)", width: 1920, height: 1080 },
      ]),
    );
    expect(performance.getEntriesByName(CONNECTED_MARK, "mark")).toHaveLength(1);
  });

  it("sends no PIN when the field is blank, no remember when unticked, and the trust when ticked", async () => {
    const { mock } = renderPage("", (m) => {
      baseline(m);
      m.on("connect_zivara_host", host);
    });
    await typeAddress("studio.lan", "   ");
    fireEvent.click(screen.getByLabelText("Remember this device"));
    fireEvent.click(screen.getByLabelText("Ask the host to trust this device"));
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await waitFor(() =>
      expect(mock.callsOf("connect_zivara_host")).toEqual([
        { addr: "studio.lan", securityPin: null, remember: false, trustDevice: true },
      ]),
    );
  });

  it("shows the command's error text as it stands", async () => {
    renderPage("", (m) => {
      baseline(m);
      m.fail("connect_zivara_host", "不能远程连接本机自身（已自动拦截自连死循环）");
    });
    await typeAddress("127.0.0.1");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("不能远程连接本机自身（已自动拦截自连死循环）");
  });

  it("shows the bound while the connect runs", async () => {
    renderPage("", (m) => {
      baseline(m);
      m.hang("connect_zivara_host");
    });
    await typeAddress("10.0.0.5");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect((await screen.findByText(/Connecting to 10.0.0.5/)).textContent).toContain("at most 90 s");
  });
});

describe("the host's PIN prompt", () => {
  it("opens on zivara-auth-pending and submits the PIN for that attempt", async () => {
    let connect!: ReturnType<typeof pendingConnect>;
    const { mock } = renderPage("", (m) => {
      baseline(m);
      connect = pendingConnect(m);
      m.on("submit_pending_connect_auth", null);
    });
    await typeAddress("10.0.0.5");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await waitFor(() => expect(mock.listening("zivara-auth-pending")).toBe(1));
    // The connect did not ask for trust: the prompt's box starts as it did, and sends what it shows.
    mock.emit("zivara-auth-pending", { ...notice, trust_this_device: false });
    const dialog = await screen.findByRole("dialog", { name: "Studio asks for its security PIN" });
    const field = within(dialog).getByLabelText("Security PIN") as HTMLInputElement;
    await waitFor(() => expect(document.activeElement).toBe(field));
    fireEvent.input(field, { target: { value: "246810" } });
    const trust = within(dialog).getByLabelText("Trust this device from now on") as HTMLInputElement;
    expect(trust.checked).toBe(false);
    fireEvent.click(trust);
    fireEvent.click(within(dialog).getByRole("button", { name: "Verify" }));
    await waitFor(() =>
      expect(mock.callsOf("submit_pending_connect_auth")).toEqual([
        { attemptId: "attempt-7", hostId: "host-1", securityPin: "246810", trustDevice: true },
      ]),
    );
    expect(field.value).toBe("");
    connect.resolve(host);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  // A connect made elsewhere (a remote window's Reconnect) shows its wait here too; its end
  // closes the dialog, and the end of another attempt does not.
  it("closes when its wait ends, whoever made the connect", async () => {
    const { mock } = renderPage("", (m) => baseline(m));
    await waitFor(() => expect(mock.listening("zivara-auth-ended")).toBe(1));
    const approval = { ...notice, manual_approval_active: true, trust_this_device: false };
    mock.emit("zivara-auth-pending", approval);
    const dialog = await screen.findByRole("dialog", { name: "Waiting for approval" });
    const trust = within(dialog).getByLabelText("Trust this device from now on") as HTMLInputElement;
    expect(trust.checked).toBe(false);
    mock.emit("zivara-auth-ended", { ...approval, attempt_id: "another", ended: true });
    expect(screen.getByRole("dialog")).toBeTruthy();
    mock.emit("zivara-auth-ended", { ...approval, ended: true });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  it("keeps the dialog open with the host's answer after a wrong PIN", async () => {
    const { mock } = renderPage("", (m) => {
      baseline(m);
      pendingConnect(m);
      m.fail("submit_pending_connect_auth", "安全码错误");
    });
    await typeAddress("10.0.0.5");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await waitFor(() => expect(mock.listening("zivara-auth-pending")).toBe(1));
    mock.emit("zivara-auth-pending", notice);
    const dialog = await screen.findByRole("dialog");
    fireEvent.input(within(dialog).getByLabelText("Security PIN"), { target: { value: "0000" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Verify" }));
    expect((await within(dialog).findByRole("alert")).textContent).toBe("安全码错误");
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it("cancel gives up that attempt and shows no error", async () => {
    let connect!: ReturnType<typeof pendingConnect>;
    const { mock } = renderPage("", (m) => {
      baseline(m);
      connect = pendingConnect(m);
      m.on("cancel_pending_connect_auth", null);
    });
    await typeAddress("10.0.0.5");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await waitFor(() => expect(mock.listening("zivara-auth-pending")).toBe(1));
    mock.emit("zivara-auth-pending", notice);
    const dialog = await screen.findByRole("dialog");
    fireEvent.keyDown(within(dialog).getByLabelText("Security PIN"), { key: "Escape" });
    await waitFor(() => expect(mock.callsOf("cancel_pending_connect_auth")).toEqual([{ attemptId: "attempt-7", hostId: "host-1" }]));
    connect.reject("connection_cancelled: 已取消远控连接验证");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.queryByText(/connection_cancelled/)).toBeNull();
  });
});

describe("the host's refusals in the window's language", () => {
  const wrongPin = "invalid_pin_or_token: 安全码或连接密码错误，请重新输入或在被控端点击同意";
  const locked = "rate_limited: 检测到多次错误安全密码尝试，新设备口令验证已保护锁定（请 55 秒后重试；已信任配对设备不受影响）";

  it.each([
    ["en-US", wrongPin, "Could not connect to 10.0.0.5: The PIN or access code is wrong. Check it in the host's Settings and try again."],
    ["en-US", locked, "Could not connect to 10.0.0.5: Too many wrong PINs. Try again in 55 s."],
    ["zh-CN", locked, "无法连接 10.0.0.5： 错误的安全码次数过多，请 55 秒后重试。"],
  ])("a connect by address in %s: %s", async (language, text, shown) => {
    renderPage(
      "",
      (m) => {
        baseline(m);
        m.fail("connect_zivara_host", text);
      },
      { language },
    );
    fireEvent.input(await screen.findByRole("textbox", { name: /Address|地址/ }), { target: { value: "10.0.0.5" } });
    fireEvent.click(screen.getByRole("button", { name: /^(Connect|连接)$/ }));
    expect((await screen.findByRole("alert")).textContent).toBe(shown);
  });

  it("the PIN prompt after a wrong PIN", async () => {
    const { mock } = renderPage("", (m) => {
      baseline(m);
      pendingConnect(m);
      m.fail("submit_pending_connect_auth", wrongPin);
    });
    await typeAddress("10.0.0.5");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await waitFor(() => expect(mock.listening("zivara-auth-pending")).toBe(1));
    mock.emit("zivara-auth-pending", notice);
    const dialog = await screen.findByRole("dialog");
    fireEvent.input(within(dialog).getByLabelText("Security PIN"), { target: { value: "0000" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Verify" }));
    expect((await within(dialog).findByRole("alert")).textContent).toBe(
      "The PIN or access code is wrong. Check it in the host's Settings and try again.",
    );
  });

  it("a peer code's connect", async () => {
    renderPage("", (m) => {
      baseline(m);
      m.fail("connect_private_cloud_peer_id", "pin_or_token_required: 请输入被控端安全码或连接密码");
    });
    fireEvent.click(await screen.findByLabelText("Peer code"));
    fireEvent.input(screen.getByLabelText("Peer code (nine digits)"), { target: { value: "123456789" } });
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Could not connect to 123456789: This device asks for its PIN or access code. Enter it (the host's Settings show both) and connect again.",
    );
  });
});

describe("waiting for approval", () => {
  // The box starts as the connect asked; a PIN sends what the box says (an approval applies the
  // connect's own choice, as the note says).
  it.each([false, true])("still takes the host's PIN, with the connect's trust (%s) shown and sent", async (asked) => {
    const { mock } = renderPage("", (m) => {
      baseline(m);
      pendingConnect(m);
      m.on("submit_pending_connect_auth", null);
    });
    await typeAddress("10.0.0.5");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await waitFor(() => expect(mock.listening("zivara-auth-pending")).toBe(1));
    mock.emit("zivara-auth-pending", { ...notice, manual_approval_active: true, trust_this_device: asked });
    const dialog = await screen.findByRole("dialog", { name: "Waiting for approval" });
    const trust = within(dialog).getByLabelText("Trust this device from now on") as HTMLInputElement;
    expect(trust.checked).toBe(asked);
    expect(trust.disabled).toBe(false);
    expect(
      within(dialog).getByText("Applies when you verify with the PIN; the host's approval applies what this connect asked."),
    ).toBeTruthy();
    fireEvent.input(within(dialog).getByLabelText("Or enter its security PIN"), { target: { value: "ABCD-2345" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Verify" }));
    await waitFor(() =>
      expect(mock.callsOf("submit_pending_connect_auth")).toEqual([
        { attemptId: "attempt-7", hostId: "host-1", securityPin: "ABCD-2345", trustDevice: asked },
      ]),
    );
  });

  it("sends the trust the person ticked with the PIN, though the connect did not ask", async () => {
    const { mock } = renderPage("", (m) => {
      baseline(m);
      pendingConnect(m);
      m.on("submit_pending_connect_auth", null);
    });
    await typeAddress("10.0.0.5");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await waitFor(() => expect(mock.listening("zivara-auth-pending")).toBe(1));
    mock.emit("zivara-auth-pending", { ...notice, manual_approval_active: true, trust_this_device: false });
    const dialog = await screen.findByRole("dialog", { name: "Waiting for approval" });
    fireEvent.click(within(dialog).getByLabelText("Trust this device from now on"));
    fireEvent.input(within(dialog).getByLabelText("Or enter its security PIN"), { target: { value: "ABCD-2345" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Verify" }));
    await waitFor(() =>
      expect(mock.callsOf("submit_pending_connect_auth")).toEqual([
        { attemptId: "attempt-7", hostId: "host-1", securityPin: "ABCD-2345", trustDevice: true },
      ]),
    );
  });

  it("shows the wait with its time left and cancels by button", async () => {
    const { mock } = renderPage("", (m) => {
      baseline(m);
      pendingConnect(m);
      m.on("cancel_pending_connect_auth", null);
    });
    await typeAddress("10.0.0.5");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await waitFor(() => expect(mock.listening("zivara-auth-pending")).toBe(1));
    mock.emit("zivara-auth-pending", { ...notice, manual_approval_active: true, timeout_secs: 30 });
    const dialog = await screen.findByRole("dialog", { name: "Waiting for approval" });
    expect(within(dialog).getByText(/The person at Studio/)).toBeTruthy();
    expect(within(dialog).getByText("30 s left")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(mock.callsOf("cancel_pending_connect_auth")).toEqual([{ attemptId: "attempt-7", hostId: "host-1" }]));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("peer code", () => {
  it("asks the peer-code command and shows its unavailable text", async () => {
    const { mock } = renderPage("", baseline);
    fireEvent.click(await screen.findByLabelText("Peer code"));
    fireEvent.input(screen.getByLabelText("Peer code (nine digits)"), { target: { value: "123 456 789" } });
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect((await screen.findByRole("alert")).textContent).toContain(
      "UNAVAILABLE: command connect_private_cloud_peer_id is not available in this build",
    );
    expect(mock.callsOf("connect_private_cloud_peer_id")).toEqual([{ peerId: "123 456 789", securityPin: null }]);
  });
});

describe("hosts on the LAN", () => {
  const peers: DiscoveredPeer[] = [
    {
      addr: "10.0.0.9:17588",
      beacon: {
        protocol_version: 1,
        host_id: "host-9",
        host_name: "Lab",
        platform: "linux",
        wrp_port: 17600,
        requires_pin: true,
        target_count: 1,
        running_count: 1,
        account_id_hint: null,
      },
    },
    {
      addr: "[fd00::5]:17589",
      beacon: {
        protocol_version: 1,
        host_id: "host-6",
        host_name: "Six",
        platform: "linux",
        wrp_port: 17582,
        requires_pin: false,
        target_count: 1,
        running_count: 1,
      },
    },
  ];

  it("scans when asked, with its window, and connects to the beacon's session port", async () => {
    const { mock } = renderPage("", (m) => {
      baseline(m);
      m.on("scan_lan_hosts", peers).on("connect_zivara_host", host);
    });
    await screen.findByText("Connect to a device");
    expect(mock.callsOf("scan_lan_hosts")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Scan" }));
    expect(await screen.findByText("Lab")).toBeTruthy();
    expect(mock.callsOf("scan_lan_hosts")).toEqual([{ timeoutMs: 1500 }]);
    expect(screen.getByText(/10\.0\.0\.9:17600 · linux · PIN required/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Connect to Six" }));
    await waitFor(() =>
      expect(mock.callsOf("connect_zivara_host")).toEqual([{ addr: "[fd00::5]:17582", securityPin: null, remember: false }]),
    );
    fireEvent.click(screen.getByRole("button", { name: "Scan" }));
    await waitFor(() => expect(mock.callsOf("scan_lan_hosts")).toHaveLength(2));
  });
});

describe("saved hosts", () => {
  it("says which keep a PIN, has the program offer it, and removes by host and address", async () => {
    let list = [
      { host_id: "host-1", host_name: "Studio", addr: "10.0.0.5:17582", has_security_pin: true },
      { host_id: "host-2", host_name: "Den", addr: "10.0.0.6:17582", has_security_pin: false },
    ];
    const { mock } = renderPage("", (m) => {
      baseline(m);
      m.on("list_saved_bookmarks", () => list)
        .on("connect_zivara_host", host)
        .on("remove_saved_bookmark", () => (list = list.slice(1)));
    });
    expect(await screen.findByText("10.0.0.5:17582 · PIN saved")).toBeTruthy();
    expect(screen.getByText("10.0.0.6:17582 · No PIN saved")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Connect to Studio" }));
    await waitFor(() =>
      expect(mock.callsOf("connect_zivara_host")).toEqual([
        { addr: "10.0.0.5:17582", securityPin: null, remember: false, savedPin: true, trustDevice: false },
      ]),
    );
    fireEvent.click(screen.getByRole("button", { name: "Remove Studio" }));
    await waitFor(() => expect(mock.callsOf("remove_saved_bookmark")).toEqual([{ hostId: "host-1", addr: "10.0.0.5:17582" }]));
    await waitFor(() => expect(screen.queryByText("10.0.0.5:17582 · PIN saved")).toBeNull());
    expect(screen.getByRole("button", { name: "Connect to Den" })).toBeTruthy();
  });
});

describe("connected hosts", () => {
  it.each([
    ["direct_p2p", "Direct"],
    ["official_relay", "Official relay"],
    ["self_hosted_relay", "Self-hosted relay"],
  ])("shows the %s transport and the round-trip time", async (kind, label) => {
    renderPage("", (m) => {
      baseline(m);
      m.on("list_connected_hosts", [{ ...host, transport_kind: kind, rtt_ms: 23 }]);
    });
    expect(await screen.findByText(`10.0.0.5:17582 · ${label} · 23 ms`)).toBeTruthy();
  });

  it("shows of a relay's address only the relay, not the session and token it carries", async () => {
    renderPage("", (m) => {
      baseline(m);
      m.on("list_connected_hosts", [
        { ...host, addr: "ws://127.0.0.42:9000/v1/relay/rs-1?role=controller&token=ct-secret", transport_kind: "official_relay" },
      ]);
    });
    expect(await screen.findByText("ws://127.0.0.42:9000 · Official relay · 7 ms")).toBeTruthy();
    expect(document.body.textContent).not.toContain("ct-secret");
    expect(document.body.textContent).not.toContain("rs-1");
  });

  it("opens a target and disconnects, and refreshes on the disconnect event", async () => {
    let hosts = [host];
    const { mock } = renderPage("", (m) => {
      baseline(m);
      m.on("list_connected_hosts", () => hosts).on("disconnect_zivara_host", () => {
        hosts = [];
        return null;
      });
    });
    fireEvent.click(await screen.findByRole("button", { name: "Open Display 1 · Virtual-1 (Primary) of Studio" }));
    await waitFor(() => expect(mock.callsOf("open_vm_zivara_window")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "Disconnect Studio" }));
    await waitFor(() => expect(mock.callsOf("disconnect_zivara_host")).toEqual([{ hostId: "host-1" }]));
    expect(await screen.findByText("No device connected.")).toBeTruthy();
    hosts = [host];
    const before = mock.callsOf("list_connected_hosts").length;
    mock.emit("zivara-host-manually-disconnected", { host_id: "host-1" });
    await waitFor(() => expect(mock.callsOf("list_connected_hosts").length).toBeGreaterThan(before));
  });

  it("offers a direct path only to a relayed host, and says what the try came to", async () => {
    const relayed = { ...host, addr: "relay://host-1", transport_kind: "official_relay" };
    let hosts: ConnectedHost[] = [relayed, { ...host, host_id: "host-2", host_name: "Attic" }];
    let answer: ConnectedHost | null = null;
    const { mock } = renderPage("", (m) => {
      baseline(m);
      m.on("list_connected_hosts", () => hosts).on("try_silent_upgrade_connection", () => answer);
    });
    await screen.findByText("relay://host-1 · Official relay · 7 ms");
    expect(screen.queryByRole("button", { name: "Try direct path to Attic" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Try direct path to Studio" }));
    expect(await screen.findByText("No direct path to Studio can be made now; the relayed session goes on.")).toBeTruthy();
    expect(mock.callsOf("try_silent_upgrade_connection")).toEqual([
      { hostId: "host-1", securityPin: null, forceSafeRelay: false, nicChanged: false },
    ]);
    answer = { ...host, addr: "192.168.1.5:17582" };
    hosts = [answer, hosts[1]!];
    fireEvent.click(screen.getByRole("button", { name: "Try direct path to Studio" }));
    expect(await screen.findByText("Studio is now connected directly.")).toBeTruthy();
    expect(await screen.findByText("192.168.1.5:17582 · Direct · 7 ms")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Try direct path to Studio" })).toBeNull();
  });

  it("resets the network state for every session and shows the command's refusal as it stands", async () => {
    const { mock } = renderPage("", (m) => {
      baseline(m);
      m.on("list_connected_hosts", [host]).fail("reset_zivara_network_stack", "reset refused");
    });
    const card = (await screen.findByRole("heading", { name: "Connected devices" })).closest("section")!;
    fireEvent.click(within(card).getByRole("button", { name: "Reset network" }));
    expect((await within(card).findByRole("alert")).textContent).toBe("reset refused");
    mock.on("reset_zivara_network_stack", true);
    fireEvent.click(within(card).getByRole("button", { name: "Reset network" }));
    expect(await within(card).findByText(/^The network state was reset/)).toBeTruthy();
    expect(mock.callsOf("reset_zivara_network_stack")).toEqual([
      { evictHostId: null, onlyIfNicChanged: false },
      { evictHostId: null, onlyIfNicChanged: false },
    ]);
  });

  it("tells why a host kicked this controller", async () => {
    const { mock } = renderPage("", baseline);
    await screen.findByText("No device connected.");
    await waitFor(() => expect(mock.listening("zivara-host-kicked-by-peer")).toBeGreaterThan(0));
    mock.emit("zivara-host-kicked-by-peer", {
      host_id: "host-1",
      reason: "kicked_by_host_user: 被控端用户已主动断开本次远程连接",
    });
    expect((await screen.findByRole("alert")).textContent).toBe(
      "The person at the device ended this remote session. Ask them before you connect again.",
    );
  });

  it("still tells why after a kick that came while the account screen was shown", async () => {
    const { mock } = renderPage("", baseline);
    fireEvent.click(await screen.findByRole("button", { name: "Account" }));
    await screen.findByText(/Back to devices/);
    await waitFor(() => expect(mock.listening("zivara-host-kicked-by-peer")).toBeGreaterThan(0));
    mock.emit("zivara-host-kicked-by-peer", { host_id: "host-1", reason: "host went away: custom_reason" });
    // The program brings the main window back on its device list.
    mock.emit("navigate-main-section", "devices");
    expect((await screen.findByText("host went away: custom_reason")).getAttribute("role")).toBe("alert");
  });
});

describe("settings window", () => {
  it("opens with its title", async () => {
    const { mock } = renderPage("", (m) => {
      baseline(m);
      m.on("open_settings_window", null);
    });
    fireEvent.click(await screen.findByRole("button", { name: "Settings" }));
    await waitFor(() => expect(mock.callsOf("open_settings_window")).toEqual([{ title: "Settings & security" }]));
  });
});

describe("closing the main window while sessions are live", () => {
  it("asks: Cancel keeps everything, Quit ends each session and then closes the window again", async () => {
    const { mock } = renderPage("", (m) => {
      baseline(m);
      m.on("list_connected_hosts", [host, { ...host, host_id: "host-2" }])
        .on("disconnect_zivara_host", null)
        .on("plugin:window|close", null);
    });
    // Two listeners: this question and the one asked while hosting (CloseWhileHosting).
    await waitFor(() => expect(mock.listening("main-window-close-asked")).toBe(2));
    act(() => mock.emit("main-window-close-asked", { sessions: 2, tray: false, hosting: false }));
    const dialog = await screen.findByRole("alertdialog", { name: "Quit Wevi Zivara?" });
    expect(within(dialog).getByText("2 sessions with other computers are live. Quitting ends them.")).toBeTruthy();
    expect(within(dialog).queryByRole("button", { name: "Keep running in the tray" })).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(mock.callsOf("disconnect_zivara_host")).toEqual([]);

    act(() => mock.emit("main-window-close-asked", { sessions: 2, tray: true, hosting: false }));
    const again = await screen.findByRole("alertdialog", { name: "Quit Wevi Zivara?" });
    expect(within(again).getByRole("button", { name: "Keep running in the tray" })).toBeTruthy();
    fireEvent.click(within(again).getByRole("button", { name: "Quit and end 2 sessions" }));
    await waitFor(() => expect(mock.callsOf("plugin:window|close")).toEqual([{ label: "main" }]));
    expect(mock.callsOf("disconnect_zivara_host")).toEqual([{ hostId: "host-1" }, { hostId: "host-2" }]);
  });
});

describe("closing the main window while hosting", () => {
  it("asks the hosting question alone, and names the live sessions that quitting would end too", async () => {
    const { mock } = renderPage("", (m) => {
      baseline(m);
      m.on("get_agent_host_status", { listening: true, active_controllers: [], tray_available: false, pin_locks: [] })
        .on("answer_main_window_close", null);
    });
    await waitFor(() => expect(mock.listening("main-window-close-asked")).toBe(2));
    act(() => mock.emit("main-window-close-asked", { sessions: 1, tray: false, hosting: true }));
    const dialog = await screen.findByRole("dialog", { name: "This computer is being hosted" });
    expect(within(dialog).getByText("A session with another computer is live. Quitting ends it.")).toBeTruthy();
    expect(screen.queryByRole("alertdialog", { name: "Quit Wevi Zivara?" })).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Stop hosting and quit" }));
    await waitFor(() => expect(mock.callsOf("answer_main_window_close")).toEqual([{ keepRunning: false }]));
  });
});
