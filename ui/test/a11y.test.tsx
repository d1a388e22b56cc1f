// axe in every view (and the main view's dialogs): no serious or critical
// violation. Colour contrast needs a real layout, which jsdom has not.
import { fireEvent, screen, waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";

import { seriousViolations } from "./support/axe";
import type { MockBridge } from "./support/mockBridge";
import { renderPage } from "./support/render";

const target = { id: "display-0", name: "Display 1", status: "online", resolution: [1920, 1080], refresh_rate: 60 };
const host = { host_id: "h1", host_name: "Studio", host_platform: "linux", addr: "10.0.0.5:17582", connected: true, transport_kind: "direct_p2p", rtt_ms: 4, targets: [target] };
const peer = {
  addr: "10.0.0.9:17588",
  beacon: { protocol_version: 1, host_id: "h9", host_name: "Lab", platform: "linux", wrp_port: 17582, requires_pin: true, target_count: 1, running_count: 1 },
};

function main(m: MockBridge) {
  m.on("list_connected_hosts", [host])
    .on("list_saved_bookmarks", [{ host_id: "h1", host_name: "Studio", addr: "10.0.0.5:17582" }])
    .on("scan_lan_hosts", [peer])
    .hang("connect_zivara_host");
}

const hostStatus = {
  listening: true,
  wrp_port: 17582,
  active_controllers: [{ session_id: "s", client_name: "Laptop", client_platform: "linux", peer_addr: "10.0.0.7:1", is_relay: false, connected_at_ms: 0 }],
  has_static_pin: true,
  dynamic_token_enabled: true,
  dynamic_token: "ABCD-EFGH",
  manual_approval_enabled: true,
  pending_approval: null,
  allow_zivara_terminal: true,
  mcp_allowed: true,
};

function settings(m: MockBridge) {
  m.on("get_agent_host_status", hostStatus)
    .on("get_mcp_gateway_status", { running: true, port: 17581, http_url: "http://127.0.0.1:17581/mcp", allow_agent_operate: false })
    .on("get_mcp_control_states", [{ host_id: "h1", mode: "view", paused: true, holder: "human", epoch: 1 }])
    .on("list_trusted_controllers", [{ controller_id: "c1", display_name: "Laptop", platform: "linux", pubkey_fingerprint: "AB-CD" }]);
}

describe("accessibility", () => {
  it.each<[string, string, (m: MockBridge) => void, string]>([
    ["main", "", main, "Connected devices"],
    ["settings", "?view=settings", settings, "MCP gateway"],
    ["settings, nothing available", "?view=settings", () => {}, "MCP gateway"],
    ["host-guard", "?view=host-guard", (m) => m.on("get_agent_host_status", hostStatus), "Controlled by 1: Laptop"],
    [
      "crash",
      "?view=crash&lang=en-US&theme=light",
      (m) => m.on("get_pending_crash_report", { report_id: "r", crash_kind: "panic", signal_or_code: "SIGSEGV", error_summary: "boom", app_version: "0.1.8", occurred_at_ms: 0 }),
      "boom",
    ],
    ["standalone", "?view=standalone&uri=weviremote%3A%2F%2Flaunch%3Fhost%3Dh%26target%3Dt%26pkg%3Dcom.a.b", (m) => m.hang("ensure_zivara_app_ready"), "com.a.b"],
    ["vm", "?view=vm&hostId=h1&targetId=display-0", () => {}, "Remote screen"],
    ["unknown view", "?view=elsewhere", () => {}, "Unknown view “elsewhere”."],
  ])("%s", async (_name, search, setup, marker) => {
    renderPage(search, setup);
    await screen.findAllByText(marker);
    expect(await seriousViolations()).toEqual([]);
  });

  it.each([false, true])("the connect prompt (approval %s)", async (approval) => {
    const { mock } = renderPage("", main);
    fireEvent.input(await screen.findByLabelText("Address (host or host:port)"), { target: { value: "10.0.0.5" } });
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await waitFor(() => expect(mock.listening("zivara-auth-pending")).toBe(1));
    mock.emit("zivara-auth-pending", {
      attempt_id: "a",
      host_id: "h1",
      host_name: "Studio",
      request_id: "r",
      timeout_secs: 30,
      credential_accepted: false,
      manual_approval_active: approval,
    });
    await screen.findByRole("dialog");
    expect(await seriousViolations()).toEqual([]);
  });

  it("the main view with LAN hosts", async () => {
    renderPage("", main);
    fireEvent.click(await screen.findByRole("button", { name: "Scan" }));
    await screen.findByText("Lab");
    expect(await seriousViolations()).toEqual([]);
  });

  it("the host-guard approval", async () => {
    const { mock } = renderPage("?view=host-guard", (m) => m.on("get_agent_host_status", hostStatus));
    await screen.findByText("Controlled by 1: Laptop");
    mock.emit("incoming-control-approval", {
      request_id: "q",
      client_name: "Laptop",
      client_platform: "linux",
      peer_addr: "10.0.0.7:1",
      is_self_hosted: false,
      expires_at_ms: Date.now() + 30_000,
    });
    await screen.findByRole("button", { name: "Allow" });
    expect(await seriousViolations()).toEqual([]);
  });
});
