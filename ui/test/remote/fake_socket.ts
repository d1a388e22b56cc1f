// A WebSocket stand-in for the frame feed: records what the page sends and
// lets a test play the frame socket's side.
export class FakeSocket {
  static opened: FakeSocket[] = [];
  readyState = 0;
  binaryType: BinaryType = "blob";
  sent: (string | Uint8Array)[] = [];
  closed = false;
  onopen: ((ev: Event) => void) | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onclose: ((ev: CloseEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;

  constructor(readonly url: string) {
    FakeSocket.opened.push(this);
  }
  static open = (url: string) => new FakeSocket(url);

  send(data: string | Uint8Array) {
    this.sent.push(data);
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
  serverOpens() {
    this.readyState = 1;
    this.onopen?.(new Event("open"));
  }
  serverSends(bytes: Uint8Array) {
    this.onmessage?.({ data: bytes.slice().buffer } as MessageEvent);
  }
  serverCloses() {
    this.readyState = 3;
    this.onclose?.({} as CloseEvent);
  }
}

export function stillPacket(w: number, h: number, seq: number, rgba: number[]): Uint8Array {
  const out = new Uint8Array(12 + w * h * 4);
  const v = new DataView(out.buffer);
  v.setUint32(0, w, true);
  v.setUint32(4, h, true);
  v.setUint32(8, seq, true);
  for (let i = 0; i < w * h; i++) out.set(rgba, 12 + 4 * i);
  return out;
}
