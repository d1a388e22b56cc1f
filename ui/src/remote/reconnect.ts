// Connecting the window's host again after its session ended, as "Saved
// devices" does: the saved address of the host's bookmark, with the PIN saved
// there (else the address the session had) for a direct session, an official relay node
// (the preferred one, if any) for a session the cloud relayed, the private
// cloud's room for one a self-hosted relay carried. The hello offers this controller's identity and its cached
// reconnect ticket, so a host that trusts this device admits it without a PIN; it asks the host for trust
// only when the session's own connect did.
import { connection, type ConnectedHost } from "../api/connection";
import { relays } from "../api/relay";
import { getPreferences } from "../prefs/preferences";

// What the window last knew of the session.
export type LastSession = { addr: string; transport: string; trustAsked: boolean };

export async function reconnectHost(hostId: string, last: LastSession | null): Promise<ConnectedHost> {
  // The host id of an account's device is its mesh device id.
  if (last?.transport === "official_relay") {
    const prefs = await getPreferences().catch(() => null);
    return relays.connectOfficial(hostId, prefs?.preferred_official_node_id ?? null);
  }
  if (last && last.transport !== "direct_p2p") return connection.reconnectViaRelay(hostId);
  const saved = (await connection.listBookmarks()).filter((b) => b.host_id === hostId);
  const bookmark = saved.find((b) => b.addr === last?.addr) ?? saved[0];
  const addr = bookmark?.addr ?? last?.addr ?? "";
  if (addr === "") throw new Error(`no address is known for host '${hostId}': connect it from the main window`);
  return connection.connectSaved(addr, last?.trustAsked ?? false);
}
