import { fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";

import type { HostStatus } from "../src/api/settings";
import type { MockBridge } from "./support/mockBridge";
import { renderPage } from "./support/render";

const gateway = { running: true, port: 17581, http_url: "http://127.0.0.1:17581/mcp", protocol_version: "2025-06-18", allow_agent_operate: false };

function mcpOnly(m: MockBridge) {
  m.on("get_mcp_gateway_status", gateway)
    .on("get_mcp_control_states", [])
    .on("list_trusted_controllers", [])
    .on("set_mcp_gateway_enabled", (a) => ({ ...gateway, running: a.enabled }))
    .on("set_mcp_allow_operate", (a) => ({ ...gateway, allow_agent_operate: a.allow }))
    .on("set_mcp_human_pause", (a) => ({ host_id: a.hostId, mode: "view", paused: a.paused, holder: "none", epoch: 1 }));
}

const status: HostStatus = {
  host_id: "me",
  host_name: "Desk",
  listening: true,
  shield_paused: false,
  wrp_port: 17582,
  active_controllers: [],
  has_static_pin: false,
  dynamic_token_enabled: true,
  dynamic_token: "ABCD-EFGH",
  dynamic_token_expires_at_ms: 0,
  manual_approval_enabled: true,
  pending_approval: null,
  allow_zivara_terminal: true,
  mcp_allowed: false,
  mcp_allow_terminal_exec: false,
  mcp_allow_file_read: false,
  mcp_allow_file_write: false,
  mcp_allow_screen_capture: false,
  mcp_allow_gui_input: false,
  remember_hosting_state: true,
  launch_at_login: false,
  close_to_tray: true,
  silent_autostart: true,
};

describe("the MCP switches", () => {
  it.each<[string, string, Record<string, unknown>]>([
    ["Serve AI agents on this computer", "set_mcp_gateway_enabled", { enabled: false }],
    ["Let agents operate (not only view)", "set_mcp_allow_operate", { allow: true }],
    ["Pause all agents", "set_mcp_human_pause", { hostId: "__global__", paused: true }],
  ])("%s calls %s", async (label, command, args) => {
    const { mock } = renderPage("?view=settings", mcpOnly);
    fireEvent.click(await screen.findByRole("switch", { name: label }));
    await waitFor(() => expect(mock.callsOf(command)).toEqual([args]));
  });

  it("shows a per-host row and pauses that host", async () => {
    const { mock } = renderPage("?view=settings", (m) => {
      mcpOnly(m);
      m.on("get_mcp_control_states", [
        { host_id: "__global__", mode: "view", paused: true, holder: "none", epoch: 2, mode_lease_remaining_ms: null },
        { host_id: "host-1", mode: "operate", paused: false, holder: "agent", epoch: 3, mode_lease_remaining_ms: 5000 },
      ]);
    });
    expect(((await screen.findByRole("switch", { name: "Pause all agents" })) as HTMLInputElement).checked).toBe(true);
    fireEvent.click(screen.getByRole("switch", { name: "Pause agents on host-1" }));
    await waitFor(() => expect(mock.callsOf("set_mcp_human_pause")).toEqual([{ hostId: "host-1", paused: true }]));
  });
});

describe("hosting this computer", () => {
  it("shows the unavailable text of a build without the hosting commands", async () => {
    renderPage("?view=settings", mcpOnly);
    const section = (await screen.findByRole("heading", { name: "Hosting this computer" })).closest("section")!;
    expect((await within(section).findByRole("alert")).textContent).toBe(
      "UNAVAILABLE: command get_agent_host_status is not available in this build",
    );
  });

  it.each<[string, string, Record<string, unknown>]>([
    ["Let other devices connect to this computer", "stop_all_agent_sessions", {}],
    ["Rotating access code", "set_agent_security_options", { dynamicTokenEnabled: false }],
    ["Ask me to approve each new controller", "set_agent_security_options", { manualApprovalEnabled: false }],
    ["Remote terminal", "set_agent_terminal_and_mcp_options", { allowZivaraTerminal: false }],
    ["AI agents (MCP)", "set_agent_terminal_and_mcp_options", { mcpAllowed: true }],
    ["Agents may write files", "set_agent_terminal_and_mcp_options", { mcpAllowFileWrite: true }],
    ["Ask controllers of my own account for a credential too", "set_agent_security_options", { requireVerifyForSameAccount: true }],
    ["Start when I log in", "set_agent_host_preferences", { launchAtLogin: true }],
    ["Closing the window keeps it running in the tray", "set_agent_host_preferences", { closeToTray: false }],
    ["Resume hosting after a restart when it was on", "set_agent_host_preferences", { rememberHostingState: false }],
  ])("%s calls %s", async (label, command, args) => {
    const { mock } = renderPage("?view=settings", (m) => {
      mcpOnly(m);
      m.on("get_agent_host_status", status).on(command, status);
    });
    fireEvent.click(await screen.findByRole("switch", { name: label }));
    await waitFor(() => expect(mock.callsOf(command)).toEqual([args]));
  });

  it("says there is no tray instead of offering close-to-tray where there is none", async () => {
    renderPage("?view=settings", (m) => {
      mcpOnly(m);
      m.on("get_agent_host_status", { ...status, tray_available: false });
    });
    expect(await screen.findByText(/This desktop shows no tray icon\./)).toBeTruthy();
    expect(screen.queryByRole("switch", { name: "Closing the window keeps it running in the tray" })).toBeNull();
    expect(screen.getByRole("switch", { name: "Start when I log in" })).toBeTruthy();
  });

  it("sets the PIN from the field, empties it, and clears a PIN", async () => {
    const { mock } = renderPage("?view=settings", (m) => {
      mcpOnly(m);
      m.on("get_agent_host_status", status).on("set_agent_security_pin", (a) => ({ ...status, has_static_pin: a.pin !== null }));
    });
    const field = (await screen.findByLabelText(/^Security PIN/)) as HTMLInputElement;
    fireEvent.input(field, { target: { value: "Zx9-7781" } });
    fireEvent.click(screen.getByRole("button", { name: "Set PIN" }));
    expect(field.value).toBe("");
    fireEvent.click(await screen.findByRole("button", { name: "Remove PIN" }));
    await waitFor(() => expect(mock.callsOf("set_agent_security_pin")).toEqual([{ pin: "Zx9-7781" }, { pin: null }]));
  });

  it("rotates the access code and shows the new one", async () => {
    const { mock } = renderPage("?view=settings", (m) => {
      mcpOnly(m);
      m.on("get_agent_host_status", status).on("rotate_agent_dynamic_token", { ...status, dynamic_token: "WXYZ-1234" });
    });
    expect(await screen.findByText("ABCD-EFGH")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "New code" }));
    expect(await screen.findByText("WXYZ-1234")).toBeTruthy();
    expect(mock.callsOf("rotate_agent_dynamic_token")).toEqual([{}]);
  });
});

describe("trusted controllers", () => {
  const entry = { controller_id: "c1", pubkey_hex: "ab", pubkey_fingerprint: "ABCD-EF01-2345", display_name: "Laptop", platform: "linux", last_used_at_ms: 0 };

  it("revokes one, and all after a confirmation", async () => {
    let list = [entry];
    const { mock } = renderPage("?view=settings", (m) => {
      mcpOnly(m);
      m.on("list_trusted_controllers", () => list)
        .on("revoke_trusted_controller", () => list)
        .on("clear_trusted_controllers", () => {
          list = [];
          return 1;
        });
    });
    fireEvent.click(await screen.findByRole("button", { name: "Revoke Laptop" }));
    await waitFor(() => expect(mock.callsOf("revoke_trusted_controller")).toEqual([{ idOrPubkey: "c1" }]));
    fireEvent.click(screen.getByRole("button", { name: "Revoke all" }));
    const dialog = await screen.findByRole("dialog", { name: "Revoke every trusted controller?" });
    expect(mock.callsOf("clear_trusted_controllers")).toEqual([]);
    fireEvent.click(within(dialog).getByRole("button", { name: "Revoke all" }));
    expect(await screen.findByText("No controller is trusted.")).toBeTruthy();
    expect(mock.callsOf("clear_trusted_controllers")).toEqual([{}]);
  });

  it("follows the host's changes while open", async () => {
    let list: (typeof entry)[] = [];
    const { mock } = renderPage("?view=settings", (m) => {
      mcpOnly(m);
      m.on("list_trusted_controllers", () => list);
    });
    expect(await screen.findByText("No controller is trusted.")).toBeTruthy();
    await waitFor(() => expect(mock.listening("agent-host-guard-updated")).toBeGreaterThan(0));
    list = [entry];
    mock.emit("agent-host-guard-updated", null);
    expect(await screen.findByRole("button", { name: "Revoke Laptop" })).toBeTruthy();
  });
});

describe("preferences", () => {
  it("saves the language and the page switches to it", async () => {
    const { mock } = renderPage("?view=settings", (m) => {
      mcpOnly(m);
      m.on("sync_ui_preferences", (a) => ({ language: a.language, prefer_official_relay_only: false }));
    });
    fireEvent.change(await screen.findByLabelText("Language"), { target: { value: "zh-CN" } });
    expect(await screen.findByRole("heading", { level: 1, name: "设置与安全" })).toBeTruthy();
    expect(mock.callsOf("sync_ui_preferences")).toEqual([{ language: "zh-CN" }]);
  });

  it("saves the official-relays-only choice", async () => {
    const { mock } = renderPage("?view=settings", (m) => {
      mcpOnly(m);
      m.on("sync_ui_preferences", { prefer_official_relay_only: true });
    });
    fireEvent.click(await screen.findByRole("switch", { name: "Use official relays only" }));
    await waitFor(() => expect(mock.callsOf("sync_ui_preferences")).toEqual([{ preferOfficialRelayOnly: true }]));
  });
});
