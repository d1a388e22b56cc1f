// The private cloud, the self-hosted and official relays in the settings
// window, and the peer-code and relay-room connects of the main window:
// the command and the exact arguments of each action, what the views show
// of the answers and of the core's error texts, and axe on them.
import { fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";

import type { ConnectedHost } from "../src/api/connection";
import type { MeshNode, OfficialRelayNode, PrivateCloudStatus, SelfHostedRelay } from "../src/api/relay";
import { seriousViolations } from "./support/axe";
import type { MockBridge } from "./support/mockBridge";
import { renderPage } from "./support/render";

const off: PrivateCloudStatus = { enabled: false, ws_url: "", has_key: false, peer_code: "482913057", device_id: "wcremote-0a1b2c3d4e5f" };
const on: PrivateCloudStatus = { ...off, enabled: true, ws_url: "ws://192.168.1.20:17690", has_key: true };
const secret = "relay-key-Zq81xx";
const relayA: SelfHostedRelay = { id: "sh-aaaa", name: "Home relay", ws_url: "wss://relay.example.com", access_token: secret };
const relayB: SelfHostedRelay = {
  id: "sh-bbbb",
  name: "ws://10.0.0.2:17690",
  ws_url: "ws://10.0.0.2:17690",
  access_token: "another-key-1",
  server_pubkey_hex: "ab".repeat(32),
};
const node: OfficialRelayNode = {
  node_id: "n-sg",
  display_name: "Singapore 1",
  region: "ap-southeast",
  ws_url: "wss://sg1.relay.example",
  node_pubkey_hex: "cd".repeat(32),
  issued_at_ms: 0,
  expires_at_ms: Date.UTC(2030, 0, 1),
  signature_hex: "ef".repeat(64),
};
const host: ConnectedHost = {
  host_id: "host-9",
  host_name: "Lab",
  host_platform: "linux",
  addr: "relay-room://123456789",
  connected: true,
  transport_kind: "self_hosted_relay",
  rtt_ms: 31,
  targets: [{ id: "display-0", name: "Display 1", status: "online", resolution: [1280, 800], refresh_rate: 60 }],
};

const standing: MeshNode = {
  device_id: "wcremote-77aa88bb99cc",
  user_id: "private:0123456789abcdef0123456789abcdef",
  display_name: "Workshop PC",
  os_platform: "linux",
  node_kind: "linux_desktop",
  online: true,
  wrp_port: 17582,
  lan_addrs: ["192.168.1.30:17582"],
  wan_addrs: [],
  requires_pin: true,
  targets: [],
  last_seen_ms: 1_700_000_000_000,
};

// The settings window with every other section answered.
function settings(m: MockBridge) {
  m.on("get_mcp_gateway_status", { running: false, port: 0, http_url: "", protocol_version: "", allow_agent_operate: false })
    .on("get_mcp_control_states", [])
    .on("list_trusted_controllers", [])
    .on("get_private_cloud_config", off)
    .on("list_self_hosted_relays", [])
    .on("list_official_relay_nodes", []);
}

function main(m: MockBridge) {
  m.on("list_connected_hosts", [])
    .on("list_saved_bookmarks", [])
    .on("list_cloud_mesh_nodes", [])
    .on("open_vm_zivara_window", null)
    .on("get_private_cloud_config", off);
}

async function section(title: string) {
  return (await screen.findByRole("heading", { name: title })).closest("section")!;
}

function field(scope: HTMLElement, label: string) {
  return within(scope).getByLabelText(label) as HTMLInputElement;
}

const addressLabel = "Node address (wss://host, or host:port on this network)";
const keyLabel = "Access key (at least 8 characters)";

describe("the private cloud", () => {
  it("shows this device's peer code and id, and that none is set up", async () => {
    renderPage("?view=settings", settings);
    const s = await section("Private cloud");
    expect(await within(s).findByText("482 913 057")).toBeTruthy();
    expect(within(s).getByText("wcremote-0a1b2c3d4e5f")).toBeTruthy();
    expect(within(s).getByText("No private cloud is set up.")).toBeTruthy();
    expect(within(s).queryByRole("button", { name: "Stop using the private cloud" })).toBeNull();
  });

  it("sends address and key as typed, then shows the node in use and empties the key", async () => {
    const { mock } = renderPage("?view=settings", (m) => {
      settings(m);
      m.on("set_private_cloud_config", on);
    });
    const s = await section("Private cloud");
    fireEvent.input(await within(s).findByLabelText(addressLabel), { target: { value: " 192.168.1.20 " } });
    fireEvent.input(field(s, keyLabel), { target: { value: "  node-key-1 " } });
    fireEvent.click(within(s).getByRole("button", { name: "Check and save" }));
    expect(await within(s).findByText("The node accepted the key; the private cloud is in use.")).toBeTruthy();
    expect(mock.callsOf("set_private_cloud_config")).toEqual([{ nodeAddr: " 192.168.1.20 ", accessKey: "  node-key-1 " }]);
    expect(within(s).getByText("In use: ws://192.168.1.20:17690 · access key saved")).toBeTruthy();
    expect(field(s, keyLabel).value).toBe("");
    expect(within(s).getByRole("button", { name: "Check and replace" })).toBeTruthy();
  });

  it.each([
    ["a wrong key", "自建私有节点密钥错误（Access Key 不匹配）"],
    ["the rate limit", "密钥错误尝试过于频繁，已被节点临时限流，请稍后再试"],
    ["an unreachable node", "无法连接自建私有节点 (ws://192.168.1.20:17690): Connection refused"],
  ])("shows the core's text for %s and keeps what was typed", async (_what, text) => {
    renderPage("?view=settings", (m) => {
      settings(m);
      m.fail("set_private_cloud_config", text);
    });
    const s = await section("Private cloud");
    fireEvent.input(await within(s).findByLabelText(addressLabel), { target: { value: "192.168.1.20" } });
    fireEvent.input(field(s, keyLabel), { target: { value: "node-key-1" } });
    fireEvent.click(within(s).getByRole("button", { name: "Check and save" }));
    expect((await within(s).findByRole("alert")).textContent).toBe(text);
    expect(field(s, addressLabel).value).toBe("192.168.1.20");
    expect(field(s, keyLabel).value).toBe("node-key-1");
    expect(within(s).getByText("No private cloud is set up.")).toBeTruthy();
  });

  it("sends no key when the field is blank", async () => {
    const { mock } = renderPage("?view=settings", (m) => {
      settings(m);
      m.fail("set_private_cloud_config", "自建节点必须配置连接密钥（Access Key），未携带密钥的连接一律拒绝");
    });
    const s = await section("Private cloud");
    fireEvent.input(await within(s).findByLabelText(addressLabel), { target: { value: "wss://relay.example.com" } });
    fireEvent.input(field(s, keyLabel), { target: { value: "   " } });
    fireEvent.click(within(s).getByRole("button", { name: "Check and save" }));
    await within(s).findByRole("alert");
    expect(mock.callsOf("set_private_cloud_config")).toEqual([{ nodeAddr: "wss://relay.example.com", accessKey: null }]);
  });

  it("is given up only after a confirmation", async () => {
    const { mock } = renderPage("?view=settings", (m) => {
      settings(m);
      m.on("get_private_cloud_config", on).on("clear_private_cloud_config", off);
    });
    const s = await section("Private cloud");
    fireEvent.click(await within(s).findByRole("button", { name: "Stop using the private cloud" }));
    const dialog = await screen.findByRole("dialog", { name: "Stop using the private cloud?" });
    expect(within(dialog).getByText(/ws:\/\/192\.168\.1\.20:17690/)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(mock.callsOf("clear_private_cloud_config")).toEqual([]);
    fireEvent.click(within(s).getByRole("button", { name: "Stop using the private cloud" }));
    const again = await screen.findByRole("dialog", { name: "Stop using the private cloud?" });
    fireEvent.click(within(again).getByRole("button", { name: "Stop using the private cloud" }));
    expect(await within(s).findByText("No private cloud is set up.")).toBeTruthy();
    expect(mock.callsOf("clear_private_cloud_config")).toEqual([{}]);
  });
});

describe("self-hosted relays", () => {
  it("lists the saved relays without their access keys", async () => {
    renderPage("?view=settings", (m) => {
      settings(m);
      m.on("list_self_hosted_relays", [relayA, relayB]);
    });
    const s = await section("Self-hosted relays");
    expect(await within(s).findByText("Home relay")).toBeTruthy();
    const rows = within(within(s).getByRole("list", { name: "Self-hosted relays" })).getAllByRole("listitem");
    expect(rows.map((r) => r.textContent)).toEqual([
      "Home relay wss://relay.example.comRemove",
      "ws://10.0.0.2:17690 ws://10.0.0.2:17690 · server key pinnedRemove",
    ]);
    expect(document.body.textContent).not.toContain(secret);
    expect(document.body.innerHTML).not.toContain(secret);
  });

  it("adds one with the fields as typed, a blank server key as none, and shows the new list", async () => {
    const { mock } = renderPage("?view=settings", (m) => {
      settings(m);
      m.on("add_self_hosted_relay", [relayA]);
    });
    const s = await section("Self-hosted relays");
    fireEvent.input(await within(s).findByLabelText("Name (optional)"), { target: { value: "Home relay" } });
    fireEvent.input(field(s, "Relay address (wss://host, or host:port on this network)"), { target: { value: "https://relay.example.com/" } });
    fireEvent.input(field(s, keyLabel), { target: { value: secret } });
    fireEvent.input(field(s, "Server public key (optional, 64 hex digits)"), { target: { value: "  " } });
    fireEvent.click(within(s).getByRole("button", { name: "Add relay" }));
    expect(await within(s).findByText("Home relay")).toBeTruthy();
    expect(mock.callsOf("add_self_hosted_relay")).toEqual([
      { name: "Home relay", wsUrl: "https://relay.example.com/", accessToken: secret, serverPubkeyHex: null },
    ]);
    expect(field(s, keyLabel).value).toBe("");
    expect(field(s, "Name (optional)").value).toBe("");
    expect(document.body.textContent).not.toContain(secret);
  });

  it("shows the core's refusal and keeps the form", async () => {
    const text = "server_pubkey_hex must be 64 hex chars (Ed25519 public key)";
    const { mock } = renderPage("?view=settings", (m) => {
      settings(m);
      m.fail("add_self_hosted_relay", text);
    });
    const s = await section("Self-hosted relays");
    fireEvent.input(await within(s).findByLabelText("Relay address (wss://host, or host:port on this network)"), { target: { value: "10.0.0.2" } });
    fireEvent.input(field(s, keyLabel), { target: { value: "another-key-1" } });
    fireEvent.input(field(s, "Server public key (optional, 64 hex digits)"), { target: { value: "abc" } });
    fireEvent.click(within(s).getByRole("button", { name: "Add relay" }));
    expect((await within(s).findByRole("alert")).textContent).toBe(text);
    expect(mock.callsOf("add_self_hosted_relay")).toEqual([{ name: "", wsUrl: "10.0.0.2", accessToken: "another-key-1", serverPubkeyHex: "abc" }]);
    expect(field(s, "Server public key (optional, 64 hex digits)").value).toBe("abc");
    expect(field(s, keyLabel).value).toBe("another-key-1");
    expect(await within(s).findByText("No self-hosted relay is saved.")).toBeTruthy();
  });

  it("removes one by its id", async () => {
    const { mock } = renderPage("?view=settings", (m) => {
      settings(m);
      m.on("list_self_hosted_relays", [relayA, relayB]).on("remove_self_hosted_relay", [relayA]);
    });
    const s = await section("Self-hosted relays");
    fireEvent.click(await within(s).findByRole("button", { name: "Remove ws://10.0.0.2:17690" }));
    await waitFor(() => expect(within(s).queryByRole("button", { name: "Remove ws://10.0.0.2:17690" })).toBeNull());
    expect(mock.callsOf("remove_self_hosted_relay")).toEqual([{ id: "sh-bbbb" }]);
    expect(within(s).getByText("Home relay")).toBeTruthy();
  });
});

describe("official relay nodes", () => {
  it("lists the cloud's nodes and asks again on refresh", async () => {
    const { mock } = renderPage("?view=settings", (m) => {
      settings(m);
      m.on("list_official_relay_nodes", [node]);
    });
    const s = await section("Official relay nodes");
    expect(await within(s).findByText("Singapore 1")).toBeTruthy();
    expect(within(s).getByText(/ap-southeast · wss:\/\/sg1\.relay\.example · valid until/)).toBeTruthy();
    fireEvent.click(within(s).getByRole("button", { name: "Refresh" }));
    await waitFor(() => expect(mock.callsOf("list_official_relay_nodes")).toEqual([{}, {}]));
  });

  it("keeps the preferred node with the core's preferences, and forgets it for the cloud's choice", async () => {
    const second: OfficialRelayNode = { ...node, node_id: "n-fra", display_name: "Frankfurt 1", region: "eu-central" };
    const { mock } = renderPage(
      "?view=settings",
      (m) => {
        settings(m);
        m.on("list_official_relay_nodes", [node, second]).on("sync_ui_preferences", (a) => ({
          prefer_official_relay_only: false,
          ...(a.preferredOfficialNodeId ? { preferred_official_node_id: a.preferredOfficialNodeId } : {}),
        }));
      },
      { preferred_official_node_id: "n-sg" },
    );
    const s = await section("Official relay nodes");
    const group = await within(s).findByRole("group", { name: "Preferred node for relayed connects" });
    expect((within(group).getByLabelText("Prefer Singapore 1") as HTMLInputElement).checked).toBe(true);
    fireEvent.click(within(group).getByLabelText("Prefer Frankfurt 1"));
    await waitFor(() => expect(mock.callsOf("sync_ui_preferences")).toEqual([{ preferredOfficialNodeId: "n-fra" }]));
    await waitFor(() => expect((within(group).getByLabelText("Prefer Frankfurt 1") as HTMLInputElement).checked).toBe(true));
    fireEvent.click(within(group).getByLabelText("Let the cloud choose"));
    await waitFor(() => expect(mock.callsOf("sync_ui_preferences").at(-1)).toEqual({ preferredOfficialNodeId: "" }));
    await waitFor(() => expect((within(group).getByLabelText("Let the cloud choose") as HTMLInputElement).checked).toBe(true));
  });

  it.each<[string, (m: MockBridge) => void, string]>([
    ["an empty list (signed out)", () => {}, "No official relay node is listed. Signed in to Wevi Cloud, its nodes appear here."],
    [
      "a failed listing",
      (m) => m.fail("list_official_relay_nodes", "list official relay nodes status 503 Service Unavailable"),
      "list official relay nodes status 503 Service Unavailable",
    ],
  ])("shows %s", async (_what, setup, text) => {
    renderPage("?view=settings", (m) => {
      settings(m);
      setup(m);
    });
    const s = await section("Official relay nodes");
    expect(await within(s).findByText(text)).toBeTruthy();
  });
});

describe("connect by peer code", () => {
  it("sends the code and PIN as typed, empties the PIN and opens the host", async () => {
    const { mock } = renderPage("", (m) => {
      main(m);
      m.on("connect_private_cloud_peer_id", host);
    });
    fireEvent.click(await screen.findByLabelText("Peer code"));
    expect(await screen.findByText("482 913 057")).toBeTruthy();
    fireEvent.input(screen.getByLabelText("Peer code (nine digits)"), { target: { value: " 123-456 789 " } });
    fireEvent.input(screen.getByLabelText("Security PIN (optional)"), { target: { value: "2468" } });
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await waitFor(() => expect(mock.callsOf("connect_private_cloud_peer_id")).toEqual([{ peerId: "123-456 789", securityPin: "2468" }]));
    expect((screen.getByLabelText("Security PIN (optional)") as HTMLInputElement).value).toBe("");
    await waitFor(() =>
      expect(mock.callsOf("open_vm_zivara_window")).toEqual([
        { hostId: "host-9", targetId: "display-0", title: "Lab · Display 1", width: 1280, height: 800 },
      ]),
    );
  });

  it.each([
    "请先登录维微账号（走官方节点），或在局域网内输入 IP:Port / 配置自建节点",
    "不能远程连接本机自身（已自动拦截自连死循环）",
  ])("shows the core's text: %s", async (text) => {
    renderPage("", (m) => {
      main(m);
      m.fail("connect_private_cloud_peer_id", text);
    });
    fireEvent.click(await screen.findByLabelText("Peer code"));
    fireEvent.input(screen.getByLabelText("Peer code (nine digits)"), { target: { value: "123456789" } });
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect((await screen.findByRole("alert")).textContent).toBe(`Could not connect to 123456789: ${text}`);
  });

  it("words a room answered by another host in the window's language", async () => {
    renderPage("", (m) => {
      main(m);
      m.fail("connect_private_cloud_peer_id", "HOST_IDENTITY_MISMATCH: the room was answered by host-7, not by the device of 123456789");
    });
    fireEvent.click(await screen.findByLabelText("Peer code"));
    fireEvent.input(screen.getByLabelText("Peer code (nine digits)"), { target: { value: "123456789" } });
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Could not connect to 123456789: The device that answered is not the one expected: its identity differs from the one saved for it. Something may stand in between, or it was reinstalled; if it was reinstalled, remove it from Saved devices and connect again.",
    );
  });
});

describe("connect through a self-hosted relay's room", () => {
  it("takes the chosen relay's address and key from the saved list at connect time", async () => {
    const { mock } = renderPage("", (m) => {
      main(m);
      m.on("list_self_hosted_relays", [relayA, relayB]).on("connect_self_hosted_room_node", host);
    });
    fireEvent.click(await screen.findByLabelText("Self-hosted relay"));
    const relay = (await screen.findByLabelText("Relay")) as HTMLSelectElement;
    await waitFor(() => expect(relay.options.length).toBe(2));
    expect([...relay.options].map((o) => o.textContent)).toEqual(["Home relay (wss://relay.example.com)", "ws://10.0.0.2:17690"]);
    fireEvent.change(relay, { target: { value: "sh-bbbb" } });
    fireEvent.input(screen.getByLabelText("Peer code of the device (its room on the relay)"), { target: { value: " 123 456 789 " } });
    fireEvent.input(screen.getByLabelText("Security PIN (optional)"), { target: { value: "2468" } });
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await waitFor(() =>
      expect(mock.callsOf("connect_self_hosted_room_node")).toEqual([
        { wsUrl: "ws://10.0.0.2:17690", roomId: "123 456 789", accessToken: "another-key-1", securityPin: "2468" },
      ]),
    );
    expect(mock.callsOf("list_self_hosted_relays")).toHaveLength(2);
    expect((screen.getByLabelText("Security PIN (optional)") as HTMLInputElement).value).toBe("");
    await waitFor(() => expect(mock.callsOf("open_vm_zivara_window")).toHaveLength(1));
    expect(document.body.innerHTML).not.toContain("another-key-1");
  });

  it("refuses a relay removed in the meantime", async () => {
    let saved = [relayA];
    const { mock } = renderPage("", (m) => {
      main(m);
      m.on("list_self_hosted_relays", () => saved);
    });
    fireEvent.click(await screen.findByLabelText("Self-hosted relay"));
    await screen.findByText("Home relay (wss://relay.example.com)");
    saved = [];
    fireEvent.input(screen.getByLabelText("Peer code of the device (its room on the relay)"), { target: { value: "123456789" } });
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Could not connect to 123456789: This relay is no longer saved. Pick another one.",
    );
    expect(mock.callsOf("connect_self_hosted_room_node")).toEqual([]);
  });

  it("reads the saved relays again when its window comes back", async () => {
    let saved = [relayA];
    renderPage("", (m) => {
      main(m);
      m.on("list_self_hosted_relays", () => saved);
    });
    fireEvent.click(await screen.findByLabelText("Self-hosted relay"));
    const relay = (await screen.findByLabelText("Relay")) as HTMLSelectElement;
    await waitFor(() => expect(relay.value).toBe("sh-aaaa"));
    // Edited in the settings window: the chosen relay went, another came.
    saved = [relayB];
    fireEvent.focus(window);
    await waitFor(() => expect([...relay.options].map((o) => o.value)).toEqual(["sh-bbbb"]));
    expect(relay.value).toBe("sh-bbbb");
  });

  it("points to the settings when no relay is saved", async () => {
    renderPage("", (m) => {
      main(m);
      m.on("list_self_hosted_relays", []);
    });
    fireEvent.click(await screen.findByLabelText("Self-hosted relay"));
    expect(await screen.findByText("No self-hosted relay is saved yet; add one in Settings.")).toBeTruthy();
  });
});

describe("the private cloud's devices in the main window", () => {
  it("are not asked for, nor shown, without a private cloud", async () => {
    const { mock } = renderPage("", main);
    await screen.findByRole("heading", { name: "Connected devices" });
    await waitFor(() => expect(mock.callsOf("get_private_cloud_config").length).toBeGreaterThan(0));
    expect(screen.queryByRole("heading", { name: "Devices on your private cloud" })).toBeNull();
    expect(mock.callsOf("list_private_cloud_peers")).toEqual([]);
  });

  it("are listed from the node and connected by smart connect with the listed record", async () => {
    const { mock } = renderPage("", (m) => {
      main(m);
      m.on("get_private_cloud_config", on).on("list_private_cloud_peers", [standing]).on("smart_connect_mesh_node", host);
    });
    const s = await section("Devices on your private cloud");
    expect(await within(s).findByText("Workshop PC")).toBeTruthy();
    expect(within(s).getByText("linux · online")).toBeTruthy();
    fireEvent.click(within(s).getByRole("button", { name: "Connect to Workshop PC" }));
    await waitFor(() =>
      expect(mock.callsOf("smart_connect_mesh_node")).toEqual([
        { node: standing, securityPin: null, selfHostedRelayId: null, preferredOfficialNodeId: null, forceReconnect: false },
      ]),
    );
    await waitFor(() => expect(mock.callsOf("open_vm_zivara_window")).toHaveLength(1));
  });

  it("appear once the private cloud is set up in the settings window", async () => {
    let status = off;
    const { mock } = renderPage("", (m) => {
      main(m);
      m.on("get_private_cloud_config", () => status).on("list_private_cloud_peers", [standing]);
    });
    await waitFor(() => expect(mock.callsOf("get_private_cloud_config").length).toBeGreaterThan(0));
    status = on;
    expect(await screen.findByText("Workshop PC", {}, { timeout: 10_000 })).toBeTruthy();
    // Listed once for this node: the status checks that follow do not ask the node again.
    const checks = mock.callsOf("get_private_cloud_config").length;
    await waitFor(() => expect(mock.callsOf("get_private_cloud_config").length).toBeGreaterThan(checks), { timeout: 10_000 });
    expect(mock.callsOf("list_private_cloud_peers")).toEqual([{}]);
  });

  it("show the node's refusal", async () => {
    const text = "自建私有节点密钥错误（Access Key 不匹配）";
    renderPage("", (m) => {
      main(m);
      m.on("get_private_cloud_config", on).fail("list_private_cloud_peers", text);
    });
    const s = await section("Devices on your private cloud");
    expect((await within(s).findByRole("alert")).textContent).toBe(text);
  });
});

describe("accessibility of the relay views", () => {
  it("the settings sections, filled", async () => {
    renderPage("?view=settings", (m) => {
      settings(m);
      m.on("get_private_cloud_config", on).on("list_self_hosted_relays", [relayA, relayB]).on("list_official_relay_nodes", [node]);
    });
    await screen.findByText("Singapore 1");
    await screen.findByText("Home relay");
    await screen.findByText(/In use:/);
    expect(await seriousViolations()).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Stop using the private cloud" }));
    await screen.findByRole("dialog");
    expect(await seriousViolations()).toEqual([]);
  });

  it.each([
    ["Peer code", "482 913 057"],
    ["Self-hosted relay", "Home relay (wss://relay.example.com)"],
  ])("the main view's %s form and the private cloud's devices", async (mode, marker) => {
    renderPage("", (m) => {
      main(m);
      m.on("list_self_hosted_relays", [relayA]).on("get_private_cloud_config", on).on("list_private_cloud_peers", [standing]);
    });
    await screen.findByText("Workshop PC");
    fireEvent.click(await screen.findByLabelText(mode));
    await screen.findByText(marker);
    expect(await seriousViolations()).toEqual([]);
  });
});
