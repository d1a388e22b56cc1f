// The connection commands and their records, as the core names them.
import { invoke } from "../ipc/invoke";
import { CONNECT_MS, UPGRADE_MS, LAN_SCAN_MS, LAN_SCAN_WINDOW_MS, QUICK_MS, SUBMIT_AUTH_MS, WINDOW_MS } from "../ipc/timeouts";

export interface TargetSummary {
  id: string;
  name: string;
  status: string;
  resolution: [number, number];
  refresh_rate: number;
}

export type TransportKind = "direct_p2p" | "official_relay" | "self_hosted_relay";

export interface ConnectedHost {
  host_id: string;
  host_name: string;
  host_platform: string;
  addr: string;
  connected: boolean;
  transport_kind: TransportKind | string;
  rtt_ms: number;
  targets: TargetSummary[];
}

export interface Bookmark {
  host_id: string;
  host_name: string;
  addr: string;
  // Whether a PIN is saved with it; the PIN itself stays with the program.
  has_security_pin: boolean;
  host_identity_pubkey_hex?: string;
}

export interface LanBeacon {
  protocol_version: number;
  host_id: string;
  host_name: string;
  platform: string;
  wrp_port: number;
  requires_pin: boolean;
  target_count: number;
  running_count: number;
  account_id_hint?: string | null;
}

export interface DiscoveredPeer {
  addr: string;
  beacon: LanBeacon;
}

export interface AuthPendingNotice {
  attempt_id: string;
  host_id: string;
  host_name: string;
  request_id: string;
  timeout_secs: number;
  credential_accepted: boolean;
  manual_approval_active: boolean;
  // What the connect asked of the host's trust, which an approval applies.
  trust_this_device?: boolean;
  ended?: boolean;
}

export const AUTH_PENDING = "zivara-auth-pending";
// The wait of a prompt announced by AUTH_PENDING is over (its payload is that notice, "ended" set).
export const AUTH_ENDED = "zivara-auth-ended";
export const HOST_DISCONNECTED = "zivara-host-manually-disconnected";
export const HOST_KICKED = "zivara-host-kicked-by-peer";
export const HOST_DROPPED = "zivara-host-transport-dropped";
export const NAVIGATE_SECTION = "navigate-main-section";

// A PIN that is blank after trimming is no PIN.
function pinArg(pin: string | undefined): string | null {
  return pin && pin.trim() ? pin : null;
}

export const connection = {
  // `trustDevice` true asks the host to trust this device; left out, nothing is asked.
  connectHost: (addr: string, securityPin: string | undefined, remember: boolean, trustDevice?: boolean) =>
    invoke<ConnectedHost>(
      "connect_zivara_host",
      { addr, securityPin: pinArg(securityPin), remember, ...(trustDevice === undefined ? {} : { trustDevice }) },
      CONNECT_MS,
    ),
  // A saved device at its address, with the PIN saved with it (which the window never holds);
  // `trustDevice` as for `connectHost`.
  connectSaved: (addr: string, trustDevice = false) =>
    invoke<ConnectedHost>(
      "connect_zivara_host",
      { addr, securityPin: null, remember: false, savedPin: true, trustDevice },
      CONNECT_MS,
    ),
  // A relayed host's session again, through the private cloud's room of its peer code.
  reconnectViaRelay: (hostId: string) =>
    invoke<ConnectedHost>("reconnect_host_via_relay", { hostId, securityPin: null }, CONNECT_MS),
  // A relayed session moved onto a direct path when one can be made now;
  // null when none could (the relayed session goes on).
  tryUpgrade: (hostId: string, nicChanged: boolean) =>
    invoke<ConnectedHost | null>(
      "try_silent_upgrade_connection",
      { hostId, securityPin: null, forceSafeRelay: false, nicChanged },
      UPGRADE_MS,
    ),
  // What the program knows of the local network found again (addresses,
  // relay measurements, port mappings, back-offs); false when asked only
  // for a changed network and it had not changed.
  resetNetwork: (evictHostId: string | null, onlyIfNicChanged: boolean) =>
    invoke<boolean>("reset_zivara_network_stack", { evictHostId, onlyIfNicChanged }, QUICK_MS),
  connectPeerCode: (peerId: string, securityPin: string | undefined) =>
    invoke<ConnectedHost>("connect_private_cloud_peer_id", { peerId, securityPin: pinArg(securityPin) }, CONNECT_MS),
  submitAuth: (notice: AuthPendingNotice, securityPin: string, trustDevice: boolean) =>
    invoke<null>(
      "submit_pending_connect_auth",
      { attemptId: notice.attempt_id, hostId: notice.host_id, securityPin, trustDevice },
      SUBMIT_AUTH_MS,
    ),
  cancelAuth: (notice: { attempt_id?: string; host_id?: string } | null) =>
    invoke<null>(
      "cancel_pending_connect_auth",
      { attemptId: notice?.attempt_id ?? null, hostId: notice?.host_id ?? null },
      QUICK_MS,
    ),
  listConnected: () => invoke<ConnectedHost[]>("list_connected_hosts", {}, QUICK_MS),
  disconnect: (hostId: string) => invoke<null>("disconnect_zivara_host", { hostId }, QUICK_MS),
  listBookmarks: () => invoke<Bookmark[]>("list_saved_bookmarks", {}, QUICK_MS),
  removeBookmark: (hostId: string, addr: string) =>
    invoke<Bookmark[]>("remove_saved_bookmark", { hostId, addr }, QUICK_MS),
  scanLan: () => invoke<DiscoveredPeer[]>("scan_lan_hosts", { timeoutMs: LAN_SCAN_WINDOW_MS }, LAN_SCAN_MS),
  openVmWindow: (host: ConnectedHost, target: TargetSummary) =>
    invoke<null>(
      "open_vm_zivara_window",
      {
        hostId: host.host_id,
        targetId: target.id,
        title: `${host.host_name} · ${target.name}`,
        width: target.resolution[0],
        height: target.resolution[1],
      },
      WINDOW_MS,
    ),
};

// A session's address as the user sees it: of a relay's address only the
// relay itself (scheme, host and port); its path names the relay session and
// its query carries the session's token.
export function shownAddr(addr: string): string {
  const relay = /^(wss?:\/\/[^/?#]+)/i.exec(addr);
  return relay ? relay[1]! : addr;
}

// The session address of a LAN host: the address its beacon came from, with
// the beacon's session port in place of the discovery port.
export function lanSessionAddr(peer: DiscoveredPeer): string {
  const colon = peer.addr.lastIndexOf(":");
  const host = colon > 0 ? peer.addr.slice(0, colon) : peer.addr;
  return `${host}:${peer.beacon.wrp_port}`;
}
