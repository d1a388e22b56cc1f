// The private cloud (one self-hosted node this device stands by on), the
// saved self-hosted relays, the official relay nodes, the connect through an
// official node and through a self-hosted relay's room, as the core names them.
import { invoke } from "../ipc/invoke";
import { CONNECT_MS, QUICK_MS } from "../ipc/timeouts";
import type { ConnectedHost } from "./connection";

// A device as a directory lists it (the private node's, or the cloud's).
export interface MeshNode {
  device_id: string;
  user_id: string;
  display_name: string;
  os_platform: string;
  node_kind: string;
  apk_flavor?: string;
  online: boolean;
  wrp_port: number;
  lan_addrs: string[];
  wan_addrs: string[];
  requires_pin: boolean;
  targets: unknown[];
  last_seen_ms: number;
}

export interface PrivateCloudStatus {
  enabled: boolean;
  ws_url: string;
  has_key: boolean;
  peer_code: string;
  device_id: string;
}

export interface SelfHostedRelay {
  id: string;
  name: string;
  ws_url: string;
  access_token?: string | null;
  server_pubkey_hex?: string;
}

export interface OfficialRelayNode {
  node_id: string;
  display_name: string;
  region: string;
  ws_url: string;
  node_pubkey_hex: string;
  issued_at_ms: number;
  expires_at_ms: number;
  signature_hex: string;
}

// The core proves the node with one request of at most 4 s before it saves,
// and lists its devices within 5 s.
export const PRIVATE_NODE_MS = 10_000;
// The official listing goes to the account's cloud (a second try on the direct client).
export const OFFICIAL_RELAYS_MS = 20_000;

// A blank optional text is no text.
function given(text: string | undefined): string | null {
  return text && text.trim() ? text : null;
}

export const relays = {
  privateCloud: () => invoke<PrivateCloudStatus>("get_private_cloud_config", {}, QUICK_MS),
  setPrivateCloud: (nodeAddr: string, accessKey: string | undefined) =>
    invoke<PrivateCloudStatus>("set_private_cloud_config", { nodeAddr, accessKey: given(accessKey) }, PRIVATE_NODE_MS),
  clearPrivateCloud: () => invoke<PrivateCloudStatus>("clear_private_cloud_config", {}, QUICK_MS),
  list: () => invoke<SelfHostedRelay[]>("list_self_hosted_relays", {}, QUICK_MS),
  add: (relay: { name: string; wsUrl: string; accessToken?: string; serverPubkeyHex?: string }) =>
    invoke<SelfHostedRelay[]>(
      "add_self_hosted_relay",
      {
        name: relay.name,
        wsUrl: relay.wsUrl,
        accessToken: given(relay.accessToken),
        serverPubkeyHex: given(relay.serverPubkeyHex),
      },
      QUICK_MS,
    ),
  remove: (id: string) => invoke<SelfHostedRelay[]>("remove_self_hosted_relay", { id }, QUICK_MS),
  privatePeers: () => invoke<MeshNode[]>("list_private_cloud_peers", {}, PRIVATE_NODE_MS),
  // Smart connect to a listed device; the private cloud is its relay.
  connectNode: (node: MeshNode) =>
    invoke<ConnectedHost>(
      "smart_connect_mesh_node",
      { node, securityPin: null, selfHostedRelayId: null, preferredOfficialNodeId: null, forceReconnect: false },
      CONNECT_MS,
    ),
  official: () => invoke<OfficialRelayNode[]>("list_official_relay_nodes", {}, OFFICIAL_RELAYS_MS),
  // A device of the account through an official relay node; the cloud picks
  // the node, steered to the preferred one when given. The PIN, when the host
  // asks for one, goes through the connect prompt.
  connectOfficial: (targetDeviceId: string, preferredNodeId: string | null) =>
    invoke<ConnectedHost>(
      "connect_cloud_relay_node",
      { targetDeviceId, securityPin: null, preferredOfficialNodeId: given(preferredNodeId ?? undefined) },
      CONNECT_MS,
    ),
  connectRoom: (relay: SelfHostedRelay, roomId: string, securityPin: string | undefined) =>
    invoke<ConnectedHost>(
      "connect_self_hosted_room_node",
      { wsUrl: relay.ws_url, roomId, accessToken: relay.access_token ?? null, securityPin: given(securityPin) },
      CONNECT_MS,
    ),
};

// A relay as a view may hold it: without its access key.
export type ShownRelay = Omit<SelfHostedRelay, "access_token">;

export function shownRelays(list: SelfHostedRelay[]): ShownRelay[] {
  return list.map(({ access_token: _key, ...rest }) => rest);
}

// Nine digits in groups of three, as people read a peer code out.
export function groupedPeerCode(code: string): string {
  return /^\d{9}$/.test(code) ? `${code.slice(0, 3)} ${code.slice(3, 6)} ${code.slice(6)}` : code;
}
