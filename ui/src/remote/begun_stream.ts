// A remote window's stream, begun as the page's script runs: the page renders its view only
// once the preferences have answered (for its language), and the host's first picture need not
// wait for that. The window's screen takes what was begun, once; the window's closing ends a
// subscription that no screen took.

import { RemoteApi, type FrameTicket } from "./api";

// The first subscription (without H.264, as the screen's own first one) and a frame socket ticket.
export type BegunStream = { subscribed: Promise<unknown>; ticket: Promise<FrameTicket> };

let begun: { hostId: string; targetId: string; stream: BegunStream } | null = null;

// Subscribes the window named by a `vm` address's `hostId` and `targetId`, and asks a ticket.
export function beginStream(params: URLSearchParams): void {
  const hostId = params.get("hostId") ?? "";
  const targetId = params.get("targetId") ?? "";
  if (hostId.trim() === "") return;
  const api = new RemoteApi(hostId, targetId);
  const stream = { subscribed: api.subscribe(false), ticket: api.frameTicket() };
  // Failures are the screen's to report; until it takes them none is left unhandled.
  stream.subscribed.catch(() => {});
  stream.ticket.catch(() => {});
  begun = { hostId, targetId, stream };
}

// What was begun for this host and target, once.
export function takeBegunStream(hostId: string, targetId: string): BegunStream | undefined {
  const b = begun;
  begun = null;
  return b && b.hostId === hostId && b.targetId === targetId ? b.stream : undefined;
}
