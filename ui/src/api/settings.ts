// Hosting this computer, the MCP gateway's switches and trusted controllers.
import { invoke } from "../ipc/invoke";
import { HOSTING_MS, QUICK_MS } from "../ipc/timeouts";

export interface ActiveController {
  session_id: string;
  client_name: string;
  client_platform: string;
  peer_addr: string;
  is_relay: boolean;
  connected_at_ms: number;
}

export interface PendingApproval {
  request_id: string;
  client_name: string;
  client_platform: string;
  peer_addr: string;
  is_self_hosted: boolean;
  expires_at_ms: number;
  // The controller asks to be trusted from now on, with these rights if the user agrees.
  trust_asked: boolean;
  trust_scopes: string[];
}

// A lock on PIN checks after wrong PINs: from one address (empty for a
// relayed device) or host-wide, when they came from many networks
// (`failures` then counts the networks).
export interface PinLock {
  source: string;
  host_wide: boolean;
  failures: number;
  locked_until_ms: number;
}

export interface HostStatus {
  host_id: string;
  host_name: string;
  listening: boolean;
  shield_paused: boolean;
  wrp_port: number;
  active_controllers: ActiveController[];
  has_static_pin: boolean;
  dynamic_token_enabled: boolean;
  dynamic_token: string | null;
  dynamic_token_expires_at_ms: number;
  manual_approval_enabled: boolean;
  require_verify_for_same_account?: boolean;
  remember_hosting_state?: boolean;
  launch_at_login?: boolean;
  close_to_tray?: boolean;
  silent_autostart?: boolean;
  pending_approval: PendingApproval | null;
  allow_zivara_terminal: boolean;
  mcp_allowed: boolean;
  mcp_allow_terminal_exec: boolean;
  mcp_allow_file_read: boolean;
  mcp_allow_file_write: boolean;
  mcp_allow_screen_capture: boolean;
  mcp_allow_gui_input: boolean;
  pin_locks?: PinLock[];
  tray_available?: boolean;
}

export type HostMcpOption =
  | "allowZivaraTerminal"
  | "mcpAllowed"
  | "mcpAllowTerminalExec"
  | "mcpAllowFileRead"
  | "mcpAllowFileWrite"
  | "mcpAllowScreenCapture"
  | "mcpAllowGuiInput";

export type HostPreference = "rememberHostingState" | "launchAtLogin" | "closeToTray" | "silentAutostart";

export interface GatewayStatus {
  running: boolean;
  port: number;
  http_url: string;
  protocol_version: string;
  allow_agent_operate: boolean;
}

export interface ControlState {
  host_id: string;
  mode: "view" | "background" | "operate" | string;
  paused: boolean;
  holder: "none" | "agent" | "human" | string;
  epoch: number;
  mode_lease_remaining_ms: number | null;
}

export interface TrustedController {
  controller_id: string;
  pubkey_hex: string;
  pubkey_fingerprint: string;
  display_name: string;
  platform: string;
  last_used_at_ms: number;
}

export const GLOBAL_HOST = "__global__";
export const HOST_GUARD_UPDATED = "agent-host-guard-updated";
export const INCOMING_APPROVAL = "incoming-control-approval";

export const hosting = {
  status: () => invoke<HostStatus>("get_agent_host_status", {}, HOSTING_MS),
  resume: () => invoke<HostStatus>("resume_agent_hosting", {}, HOSTING_MS),
  stopAll: () => invoke<HostStatus>("stop_all_agent_sessions", {}, HOSTING_MS),
  disconnectActive: () => invoke<HostStatus>("disconnect_active_agent_sessions", {}, HOSTING_MS),
  setPin: (pin: string | null) => invoke<HostStatus>("set_agent_security_pin", { pin }, HOSTING_MS),
  setSecurity: (change: {
    dynamicTokenEnabled?: boolean;
    manualApprovalEnabled?: boolean;
    requireVerifyForSameAccount?: boolean;
  }) => invoke<HostStatus>("set_agent_security_options", change, HOSTING_MS),
  setPreferences: (change: Partial<Record<HostPreference, boolean>>) =>
    invoke<HostStatus>("set_agent_host_preferences", change, HOSTING_MS),
  rotateToken: () => invoke<HostStatus>("rotate_agent_dynamic_token", {}, HOSTING_MS),
  setOptions: (change: Partial<Record<HostMcpOption, boolean>>) =>
    invoke<HostStatus>("set_agent_terminal_and_mcp_options", change, HOSTING_MS),
  // `trust`: the controller asked to be trusted from now on and the user agrees.
  resolveApproval: (requestId: string, approved: boolean, trust = false) =>
    invoke<HostStatus>("resolve_incoming_control_approval", { requestId, approved, trust }, HOSTING_MS),
  setGuardCollapsed: (collapsed: boolean) => invoke<null>("set_host_guard_collapsed", { collapsed }, QUICK_MS),
};

export const mcp = {
  status: () => invoke<GatewayStatus>("get_mcp_gateway_status", {}, QUICK_MS),
  setEnabled: (enabled: boolean) => invoke<GatewayStatus>("set_mcp_gateway_enabled", { enabled }, QUICK_MS),
  setAllowOperate: (allow: boolean) => invoke<GatewayStatus>("set_mcp_allow_operate", { allow }, QUICK_MS),
  setPause: (hostId: string, paused: boolean) =>
    invoke<ControlState>("set_mcp_human_pause", { hostId, paused }, QUICK_MS),
  controlStates: () => invoke<ControlState[]>("get_mcp_control_states", {}, QUICK_MS),
};

export const trusted = {
  list: () => invoke<TrustedController[]>("list_trusted_controllers", {}, QUICK_MS),
  revoke: (idOrPubkey: string) => invoke<TrustedController[]>("revoke_trusted_controller", { idOrPubkey }, QUICK_MS),
  clear: () => invoke<number>("clear_trusted_controllers", {}, QUICK_MS),
};
