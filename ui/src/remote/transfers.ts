// The transfer list of the file browser: pushes and pulls, run one at a time
// in the order asked, each with its progress, a cancel while it waits or
// runs, and its outcome. The list keeps at most 200 entries: the oldest
// finished ones make room; with 200 unfinished, a new transfer is refused.

import { errorText } from "../ipc/invoke";

export const MAX_TRANSFERS = 200;

export type Direction = "push" | "pull";
export type TransferState = "queued" | "running" | "done" | "failed" | "cancelled";

export type Transfer = {
  id: string;
  direction: Direction;
  name: string;
  source: string; // the path read
  destDir: string; // the directory written into
  bytes: number;
  state: TransferState;
  doneBytes: number;
  detail: string; // the saved or placed path, or the failure
  cancelling: boolean;
};

export type Progress = { transferId: string; doneBytes: number; totalBytes: number };

// Runs one transfer; resolves with the outcome's detail text.
export type RunTransfer = (t: Transfer) => Promise<string>;
export type CancelTransfer = (t: Transfer) => Promise<void>;

const finished = (s: TransferState) => s === "done" || s === "failed" || s === "cancelled";

export const percentOf = (t: Transfer) =>
  t.state === "done" ? 100 : t.bytes > 0 ? Math.min(99, Math.floor((t.doneBytes * 100) / t.bytes)) : 0;

export class TransferList {
  private entries: Transfer[] = [];
  private running: Transfer | null = null;
  private nextId = 1;

  constructor(
    private readonly run: RunTransfer,
    private readonly cancelRunning: CancelTransfer,
    private readonly changed: (list: readonly Transfer[]) => void,
    private readonly idPrefix = `t${Date.now().toString(36)}-`,
  ) {}

  get list(): readonly Transfer[] {
    return this.entries;
  }

  // The new entry, or null when the list holds 200 unfinished transfers.
  add(direction: Direction, name: string, source: string, destDir: string, bytes: number): Transfer | null {
    if (this.entries.length >= MAX_TRANSFERS) {
      const oldest = this.entries.findIndex((e) => finished(e.state));
      if (oldest < 0) return null;
      this.entries.splice(oldest, 1);
    }
    const t: Transfer = {
      id: this.idPrefix + this.nextId++,
      direction,
      name,
      source,
      destDir,
      bytes,
      state: "queued",
      doneBytes: 0,
      detail: "",
      cancelling: false,
    };
    this.entries = [...this.entries, t];
    this.emit();
    this.pump();
    return t;
  }

  progress(p: Progress): void {
    const t = this.entries.find((e) => e.id === p.transferId);
    if (!t || t.state !== "running") return;
    if (p.totalBytes > 0) t.bytes = p.totalBytes;
    t.doneBytes = Math.max(t.doneBytes, p.doneBytes);
    this.emit();
  }

  async cancel(id: string): Promise<void> {
    const t = this.entries.find((e) => e.id === id);
    if (!t) return;
    if (t.state === "queued") {
      this.finish(t, "cancelled", "");
      return;
    }
    if (t.state === "running" && !t.cancelling) {
      t.cancelling = true;
      this.emit();
      await this.cancelRunning(t);
    }
  }

  // Finished entries leave the list.
  clearFinished(): void {
    this.entries = this.entries.filter((e) => !finished(e.state));
    this.emit();
  }

  private pump(): void {
    if (this.running) return;
    const next = this.entries.find((e) => e.state === "queued");
    if (!next) return;
    this.running = next;
    next.state = "running";
    this.emit();
    this.run(next).then(
      (detail) => this.settle(next, "done", detail),
      (reason) => this.settle(next, next.cancelling ? "cancelled" : "failed", errorText(reason)),
    );
  }

  private settle(t: Transfer, state: TransferState, detail: string): void {
    this.running = null;
    this.finish(t, state, detail);
    this.pump();
  }

  private finish(t: Transfer, state: TransferState, detail: string): void {
    t.state = state;
    t.detail = detail;
    if (state === "done") t.doneBytes = t.bytes;
    this.emit();
  }

  private emit(): void {
    this.entries = [...this.entries];
    this.changed(this.entries);
  }
}
