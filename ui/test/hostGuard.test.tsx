import { fireEvent, screen, waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";

import { renderPage } from "./support/render";

const approval = {
  request_id: "req-9",
  client_name: "Laptop",
  client_platform: "linux",
  peer_addr: "10.0.0.7:50000",
  is_self_hosted: false,
  expires_at_ms: Date.now() + 30_000,
  trust_asked: false,
  trust_scopes: [] as string[],
};

describe("the host-guard banner", () => {
  it("shows the unavailable status text and still offers the approval it is told about", async () => {
    const { mock } = renderPage("?view=host-guard");
    expect((await screen.findByRole("alert")).textContent).toBe(
      "UNAVAILABLE: command get_agent_host_status is not available in this build",
    );
    mock.emit("incoming-control-approval", approval);
    expect(await screen.findByText(/Laptop \(10\.0\.0\.7:50000\) wants to control this computer\./)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Allow" }));
    await waitFor(() =>
      expect(mock.callsOf("resolve_incoming_control_approval")).toEqual([{ requestId: "req-9", approved: true, trust: false }]),
    );
  });

  it.each([
    ["Allow", true],
    ["Deny", false],
  ])("%s answers the pending approval of the host status", async (button, approved) => {
    const base = { active_controllers: [], pending_approval: approval };
    const { mock } = renderPage("?view=host-guard", (m) =>
      m.on("get_agent_host_status", base).on("resolve_incoming_control_approval", { ...base, pending_approval: null }),
    );
    fireEvent.click(await screen.findByRole("button", { name: button }));
    await waitFor(() =>
      expect(mock.callsOf("resolve_incoming_control_approval")).toEqual([{ requestId: "req-9", approved, trust: false }]),
    );
    expect(await screen.findByText(/Controlled by 0/)).toBeTruthy();
  });

  it("offers nothing about trust when the controller did not ask", async () => {
    renderPage("?view=host-guard", (m) => m.on("get_agent_host_status", { active_controllers: [], pending_approval: approval }));
    await screen.findByRole("button", { name: "Allow" });
    expect(screen.queryByRole("button", { name: "Allow and trust" })).toBeNull();
    expect(screen.queryByText(/trusted from now on/)).toBeNull();
  });

  // A controller that asks to be trusted: the prompt says so with the rights it would get, and
  // letting it in once is a choice apart from trusting it.
  it.each([
    ["Allow once", true, false],
    ["Allow and trust", true, true],
    ["Deny", false, false],
  ])("%s answers a controller that asks to be trusted", async (button, approved, trust) => {
    const asking = {
      ...approval,
      trust_asked: true,
      trust_scopes: ["desktop_view", "desktop_control", "terminal_exec", "file_transfer"],
    };
    const base = { active_controllers: [], pending_approval: asking };
    const { mock } = renderPage("?view=host-guard", (m) =>
      m.on("get_agent_host_status", base).on("resolve_incoming_control_approval", { ...base, pending_approval: null }),
    );
    expect(
      (await screen.findByText(/asks to be trusted/)).textContent,
    ).toBe(
      "It also asks to be trusted from now on: to connect again at any time without asking, and to see the screen, " +
        "use the mouse and keyboard, run commands, copy files to and from this computer.",
    );
    expect(screen.queryByRole("button", { name: "Allow" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: button }));
    await waitFor(() =>
      expect(mock.callsOf("resolve_incoming_control_approval")).toEqual([{ requestId: "req-9", approved, trust }]),
    );
  });

  it("names the controllers, disconnects them, stops hosting and collapses", async () => {
    const live = {
      active_controllers: [{ session_id: "s1", client_name: "Laptop", client_platform: "linux", peer_addr: "10.0.0.7:1", is_relay: false, connected_at_ms: 0 }],
      pending_approval: null,
    };
    const { mock } = renderPage("?view=host-guard", (m) =>
      m
        .on("get_agent_host_status", live)
        .on("disconnect_active_agent_sessions", live)
        .on("stop_all_agent_sessions", live)
        .on("set_host_guard_collapsed", null),
    );
    expect(await screen.findByText("Controlled by 1: Laptop")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Disconnect" }));
    fireEvent.click(screen.getByRole("button", { name: "Stop hosting" }));
    await waitFor(() => expect(mock.callsOf("stop_all_agent_sessions")).toEqual([{}]));
    expect(mock.callsOf("disconnect_active_agent_sessions")).toEqual([{}]);
    fireEvent.click(screen.getByRole("button", { name: "Collapse" }));
    fireEvent.click(await screen.findByRole("button", { name: /Expand$/ }));
    await waitFor(() => expect(mock.callsOf("set_host_guard_collapsed")).toEqual([{ collapsed: true }, { collapsed: false }]));
  });

  it("reads the status again when the core says it changed", async () => {
    const { mock } = renderPage("?view=host-guard", (m) => m.on("get_agent_host_status", { active_controllers: [], pending_approval: null }));
    await screen.findByText(/Controlled by 0/);
    mock.emit("agent-host-guard-updated", null);
    await waitFor(() => expect(mock.callsOf("get_agent_host_status")).toHaveLength(2));
  });
});
