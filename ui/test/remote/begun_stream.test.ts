import { beforeEach, describe, expect, it } from "vitest";

import { beginStream, takeBegunStream } from "../../src/remote/begun_stream";
import { installMockBridge, type MockBridge } from "../support/mockBridge";

describe("a remote window's stream begun as its page starts", () => {
  let mock: MockBridge;
  beforeEach(() => {
    takeBegunStream("", "");
    mock = installMockBridge();
    mock.on("subscribe_zivara_stream", null).on("issue_zivara_frame_ws_ticket", { port: 5000, ticket: "k".repeat(32) });
  });

  it("subscribes the window's target without H.264, asks a ticket, and hands both to its screen once", async () => {
    beginStream(new URLSearchParams("view=vm&hostId=h1&targetId=desk"));
    expect(mock.callsOf("subscribe_zivara_stream")).toEqual([{ hostId: "h1", targetId: "desk", preferH264: false }]);
    expect(mock.callsOf("issue_zivara_frame_ws_ticket")).toEqual([{ hostId: "h1" }]);
    const begun = takeBegunStream("h1", "desk");
    expect(begun).toBeDefined();
    await expect(begun!.ticket).resolves.toEqual({ port: 5000, ticket: "k".repeat(32) });
    expect(takeBegunStream("h1", "desk")).toBeUndefined();
  });

  it.each([
    ["another host", "h2", "desk"],
    ["another target", "h1", "other"],
  ])("gives a screen of %s nothing", (_, host, target) => {
    beginStream(new URLSearchParams("view=vm&hostId=h1&targetId=desk"));
    expect(takeBegunStream(host, target)).toBeUndefined();
    expect(takeBegunStream("h1", "desk")).toBeUndefined();
  });

  it("begins nothing for an address without a host", () => {
    beginStream(new URLSearchParams("view=vm&hostId=%20&targetId=desk"));
    expect(mock.calls).toEqual([]);
    expect(takeBegunStream(" ", "desk")).toBeUndefined();
  });
});
