import { describe, expect, it } from "vitest";

import { MAX_TRANSFERS, percentOf, TransferList, type Transfer } from "../../src/remote/transfers";

// A transfer runner whose transfers end when the test says so.
function harness() {
  const runs: { t: Transfer; done: (detail: string) => void; fail: (why: string) => void }[] = [];
  const cancelled: string[] = [];
  let snapshot: readonly Transfer[] = [];
  const list = new TransferList(
    (t) =>
      new Promise<string>((resolve, reject) => {
        runs.push({ t, done: resolve, fail: reject });
      }),
    async (t) => {
      cancelled.push(t.id);
      runs.find((r) => r.t.id === t.id)?.fail("cancelled by the user");
    },
    (l) => (snapshot = l),
    "x",
  );
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { list, runs, cancelled, settle, get snapshot() { return snapshot; } };
}

const states = (l: readonly Transfer[]) => l.map((t) => `${t.name}:${t.state}`);

describe("the transfer list", () => {
  it("runs transfers one at a time, in the order they were asked", async () => {
    const h = harness();
    h.list.add("push", "a", "/l/a", "/r", 10);
    h.list.add("pull", "b", "/r/b", "/l", 20);
    expect(h.runs.map((r) => r.t.name)).toEqual(["a"]);
    expect(states(h.snapshot)).toEqual(["a:running", "b:queued"]);
    h.runs[0].done("/r/a");
    await h.settle();
    expect(h.runs.map((r) => r.t.name)).toEqual(["a", "b"]);
    expect(h.snapshot[0]).toMatchObject({ state: "done", detail: "/r/a", doneBytes: 10 });
    h.runs[1].fail("host 'h' disconnected");
    await h.settle();
    expect(h.snapshot[1]).toMatchObject({ state: "failed", detail: "host 'h' disconnected" });
  });

  it("shows progress from the transfer's events, and 100 % only when it is done", async () => {
    const h = harness();
    const t = h.list.add("pull", "big", "/r/big", "/l", 1000)!;
    h.list.progress({ transferId: t.id, doneBytes: 250, totalBytes: 1000 });
    expect(percentOf(h.snapshot[0])).toBe(25);
    h.list.progress({ transferId: t.id, doneBytes: 1000, totalBytes: 1000 });
    expect(percentOf(h.snapshot[0])).toBe(99);
    h.list.progress({ transferId: t.id, doneBytes: 10, totalBytes: 1000 }); // never backwards
    expect(h.snapshot[0].doneBytes).toBe(1000);
    h.list.progress({ transferId: "unknown", doneBytes: 5, totalBytes: 5 });
    h.runs[0].done("/l/big");
    await h.settle();
    expect(percentOf(h.snapshot[0])).toBe(100);
  });

  it("cancels a waiting transfer before it starts, a running one through its runner", async () => {
    const h = harness();
    const a = h.list.add("push", "a", "/l/a", "/r", 1)!;
    const b = h.list.add("push", "b", "/l/b", "/r", 1)!;
    await h.list.cancel(b.id);
    expect(states(h.snapshot)).toEqual(["a:running", "b:cancelled"]);
    expect(h.cancelled).toEqual([]);
    await h.list.cancel(a.id);
    await h.settle();
    expect(h.cancelled).toEqual([a.id]);
    expect(states(h.snapshot)).toEqual(["a:cancelled", "b:cancelled"]);
    expect(h.runs).toHaveLength(1); // b never ran
  });

  it(`keeps at most ${MAX_TRANSFERS} entries: finished ones make room, else a new one is refused`, async () => {
    const h = harness();
    for (let i = 0; i < MAX_TRANSFERS; i++) expect(h.list.add("push", `f${i}`, `/l/f${i}`, "/r", 1)).not.toBeNull();
    expect(h.list.add("push", "over", "/l/over", "/r", 1)).toBeNull();
    expect(h.snapshot).toHaveLength(MAX_TRANSFERS);
    h.runs[0].done("ok");
    await h.settle();
    expect(h.list.add("push", "next", "/l/next", "/r", 1)).not.toBeNull();
    expect(h.snapshot).toHaveLength(MAX_TRANSFERS);
    expect(h.snapshot[0].name).toBe("f1");
    expect(h.snapshot.at(-1)!.name).toBe("next");
  });

  it("clears finished entries only", async () => {
    const h = harness();
    h.list.add("push", "a", "/l/a", "/r", 1);
    h.list.add("push", "b", "/l/b", "/r", 1);
    h.runs[0].done("ok");
    await h.settle();
    h.list.clearFinished();
    expect(states(h.snapshot)).toEqual(["b:running"]);
  });
});
