import { act, fireEvent, screen, waitFor } from "@testing-library/preact";
import { render } from "preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { I18nProvider } from "../../src/i18n/i18n";
import { VmView } from "../../src/remote/VmView";
import { installMockBridge, type MockBridge } from "../support/mockBridge";
import { FakeSocket } from "./fake_socket";
import { renderIn, seriousViolations } from "./render";

// Set when the page first loads xterm.js (the mock's factory runs at that import).
const xterm = vi.hoisted(() => ({ loaded: false }));
vi.mock("@xterm/xterm", () => ({
  ...((xterm.loaded = true), {}),
  Terminal: class {
    cols = 80;
    rows = 24;
    loadAddon() {}
    open() {}
    write() {}
    reset() {}
    focus() {}
    dispose() {}
    onData() {
      return { dispose() {} };
    }
    onBinary() {
      return { dispose() {} };
    }
    onResize() {
      return { dispose() {} };
    }
  },
}));
vi.mock("@xterm/addon-fit", () => ({ FitAddon: class { fit() {} } }));

const meta = {
  cursor_css: "text",
  cursor_visible: true,
  clipboard_seq: 0,
  clipboard_text: null as string | null,
  live_rtt_ms: 3,
  udp_active: false,
  transport_kind: "direct_p2p",
  addr: "127.0.0.1:9000",
  trust_asked: false,
  session_state: "connected",
  capture_ms: 1,
  encode_ms: 1,
  decode_ms: 1,
  session_serial: 1,
};

const params = (s: string) => new URLSearchParams(s);

function hostBridge(): MockBridge {
  return installMockBridge()
    .on("subscribe_zivara_stream", null)
    .on("unsubscribe_zivara_stream", null)
    .on("issue_zivara_frame_ws_ticket", { port: 0, ticket: "" })
    .on("poll_zivara_frame", () => new Promise(() => {}))
    .on("poll_zivara_live_meta", meta)
    .on("send_zivara_pointer", null)
    .on("send_zivara_hid_key", null)
    .on("send_zivara_text", null)
    .on("release_zivara_modifiers", null)
    .on("list_zivara_terminals", [])
    .on("list_local_files", { target_id: "local", current_path: "/home/u", entries: [] })
    .on("list_zivara_files", { target_id: "desk", current_path: "/srv", entries: [] })
    .on("list_zivara_port_forwards", []);
}

async function openView(mock: MockBridge, search = "?view=vm&hostId=h1&targetId=desk") {
  const view = renderIn(<VmView params={params(search)} />);
  await waitFor(() => expect(mock.callsOf("subscribe_zivara_stream")).toHaveLength(1));
  const canvas = screen.getByRole("application") as HTMLCanvasElement;
  // The hidden text area that takes the screen's keys.
  const keys = canvas.parentElement!.querySelector("textarea.screen-keys") as HTMLTextAreaElement;
  return { view, canvas, keys };
}

// jsdom has no PointerEvent: a mouse event of the pointer's type carries what the view reads.
const pointer = (el: Element, type: string, init: MouseEventInit) =>
  act(() => void el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, ...init })));

// Runs the callbacks queued for the next animation frame.
let frames: FrameRequestCallback[] = [];
const nextFrame = () => act(() => frames.splice(0).forEach((cb) => cb(0)));

describe("the vm view", () => {
  let mock: MockBridge;
  beforeEach(() => {
    frames = [];
    FakeSocket.opened = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => frames.push(cb));
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    mock = hostBridge();
  });
  afterEach(() => vi.restoreAllMocks());

  it("names the missing host instead of showing a screen", () => {
    renderIn(<VmView params={params("?view=vm&targetId=desk")} />);
    expect(screen.getByRole("alert").textContent).toBe("No host was named for this window.");
    expect(mock.calls).toEqual([]);
  });

  it("subscribes the window to the target named in its address", async () => {
    await openView(mock, "?view=vm&hostId=10.0.0.5%3A9000&targetId=main_display");
    expect(mock.callsOf("subscribe_zivara_stream")[0]).toMatchObject({ hostId: "10.0.0.5:9000", targetId: "main_display" });
  });

  // Rendered outside act, as the window renders it: nothing runs the animation frame, so work
  // that waits for the first paint has not run, and only promises are let settle.
  it("subscribes its stream before the window has painted once", async () => {
    const root = document.body.appendChild(document.createElement("div"));
    render(
      <I18nProvider language="en-US">
        <VmView params={params("?view=vm&hostId=h1&targetId=desk")} />
      </I18nProvider>,
      root,
    );
    try {
      for (let i = 0; i < 20; i++) await Promise.resolve();
      expect(frames.length).toBeGreaterThan(0);
      expect(mock.callsOf("subscribe_zivara_stream")).toMatchObject([{ hostId: "h1", targetId: "desk" }]);
    } finally {
      render(null, root);
      root.remove();
    }
  });

  // Before any test of this file shows a terminal tab.
  it("loads xterm.js and the terminal panel when its tab first shows, and keeps them", async () => {
    await openView(mock);
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(xterm.loaded).toBe(false);
    expect(document.getElementById("panel-terminal")).toBeNull();
    fireEvent.click(screen.getByRole("tab", { name: "Terminal" }));
    await waitFor(() => expect(mock.callsOf("list_zivara_terminals")).toHaveLength(1));
    const panel = document.getElementById("panel-terminal")!;
    await waitFor(() => expect(panel.querySelector("button")).not.toBeNull());
    expect(xterm.loaded).toBe(true);
    fireEvent.click(screen.getByRole("tab", { name: "Files" }));
    fireEvent.click(screen.getByRole("tab", { name: "Terminal" }));
    expect(mock.callsOf("list_zivara_terminals")).toHaveLength(1);
  });

  it("has no serious accessibility fault in any of its tabs", async () => {
    const { view } = await openView(mock);
    for (const name of ["Screen", "Terminal", "Files", "Clipboard", "Tunnels"]) {
      fireEvent.click(screen.getByRole("tab", { name }));
      await act(() => new Promise((r) => setTimeout(r, 0)));
      expect(await seriousViolations(view.container), name).toEqual([]);
    }
  });

  it("shows its texts in Chinese", async () => {
    renderIn(<VmView params={params("?view=vm&hostId=h1&targetId=desk")} />, "zh-CN");
    expect(screen.getByRole("tab", { name: "文件" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "断开连接" })).toBeTruthy();
  });

  it("sends one pointer move per animation frame, the newest", async () => {
    const { canvas } = await openView(mock);
    vi.spyOn(canvas, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 0, 1000, 500));
    for (let x = 0; x <= 500; x += 25) pointer(canvas, "pointermove", { clientX: x, clientY: 250, buttons: 0 });
    expect(mock.callsOf("send_zivara_pointer")).toEqual([]);
    nextFrame();
    expect(mock.callsOf("send_zivara_pointer")).toEqual([
      { hostId: "h1", relative: false, buttons: 0, xOrDx: 32768, yOrDy: 32768 },
    ]);
  });

  it("sends a press at once with its button, after the waiting move", async () => {
    const { canvas } = await openView(mock);
    vi.spyOn(canvas, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 0, 1000, 500));
    pointer(canvas, "pointermove", { clientX: 0, clientY: 0, buttons: 0 });
    pointer(canvas, "pointerdown", { clientX: 1000, clientY: 500, buttons: 2 });
    expect(mock.callsOf("send_zivara_pointer").map((a) => [a.buttons, a.xOrDx, a.yOrDy])).toEqual([
      [0, 0, 0],
      [2, 65535, 65535],
    ]);
  });

  it("sends keys by their physical position and releases what is held when the window loses focus", async () => {
    const { keys } = await openView(mock);
    fireEvent.keyDown(keys, { code: "ShiftLeft", key: "Shift", shiftKey: true });
    fireEvent.keyDown(keys, { code: "KeyQ", key: "Q", shiftKey: true });
    expect(mock.callsOf("send_zivara_hid_key")).toEqual([
      { hostId: "h1", usbHidUsage: 0xe1, pressed: true, modifiers: 2 },
      { hostId: "h1", usbHidUsage: 0x14, pressed: true, modifiers: 2 },
    ]);
    fireEvent.blur(window);
    expect(mock.callsOf("send_zivara_hid_key").slice(2)).toEqual([
      { hostId: "h1", usbHidUsage: 0x14, pressed: false, modifiers: 2 },
      { hostId: "h1", usbHidUsage: 0xe1, pressed: false, modifiers: 0 },
    ]);
    expect(mock.callsOf("release_zivara_modifiers")).toEqual([{ hostId: "h1", targetId: "desk" }]);
    fireEvent.blur(window);
    expect(mock.callsOf("release_zivara_modifiers")).toHaveLength(1);
  });

  it("sends a character the host's layout gives elsewhere as text, the held Shift let go around it", async () => {
    const { keys } = await openView(mock);
    fireEvent.keyDown(keys, { code: "ShiftLeft", key: "Shift", shiftKey: true });
    // A German layout's Z, where the US layout has Y.
    fireEvent.keyDown(keys, { code: "KeyY", key: "Z", shiftKey: true });
    fireEvent.keyUp(keys, { code: "KeyY", key: "Z", shiftKey: true });
    fireEvent.keyDown(keys, { code: "Semicolon", key: "ö", ctrlKey: true });
    expect(mock.callsOf("send_zivara_hid_key").map((a) => [a.usbHidUsage, a.pressed, a.modifiers])).toEqual([
      [0xe1, true, 2],
      [0xe1, false, 0],
      [0xe1, true, 2],
      // Ctrl+ö is a shortcut: the key by its position.
      [0x33, true, 2],
    ]);
    expect(mock.callsOf("send_zivara_text")).toEqual([{ hostId: "h1", text: "Z" }]);
  });

  it("sends one notch for each notch of the wheel", async () => {
    const { canvas } = await openView(mock);
    const notch = (deltaY: number, wheelDeltaY: number) => {
      const e = new WheelEvent("wheel", { deltaY, deltaMode: 0, cancelable: true });
      Object.defineProperty(e, "wheelDeltaY", { value: wheelDeltaY });
      act(() => void canvas.dispatchEvent(e));
    };
    notch(79, -120);
    notch(-79, 120);
    expect(mock.callsOf("send_zivara_wheel")).toEqual([
      { hostId: "h1", lineUnits: true, dx: 0, dy: -1 },
      { hostId: "h1", lineUnits: true, dx: 0, dy: 1 },
    ]);
  });

  it("gives the keys' text area the focus on a press on the screen, and sends no dead key", async () => {
    const { canvas, keys } = await openView(mock);
    pointer(canvas, "pointerdown", { clientX: 10, clientY: 10, buttons: 1 });
    expect(document.activeElement).toBe(keys);
    fireEvent.keyDown(keys, { code: "Equal", key: "Dead" });
    fireEvent.keyDown(keys, { code: "Equal", key: "Unidentified" });
    expect(mock.callsOf("send_zivara_hid_key")).toEqual([]);
    // What an input method wrote there is not kept.
    keys.value = "é";
    act(() => void keys.dispatchEvent(new CompositionEvent("compositionend", { data: "é" })));
    expect(keys.value).toBe("");
    expect(mock.callsOf("send_zivara_text")).toEqual([{ hostId: "h1", text: "é" }]);
  });

  it("sends committed text of an input method as text, not keys", async () => {
    const { keys } = await openView(mock);
    fireEvent.keyDown(keys, { code: "KeyN", key: "Process" });
    act(() => void keys.dispatchEvent(new CompositionEvent("compositionend", { data: "你好" })));
    expect(mock.callsOf("send_zivara_hid_key")).toEqual([]);
    expect(mock.callsOf("send_zivara_text")).toEqual([{ hostId: "h1", text: "你好" }]);
  });

  it("offers quality, key frame, cursor capture, key combinations and typed text", async () => {
    mock
      .on("set_zivara_stream_quality", null)
      .on("request_zivara_keyframe", null)
      .on("set_zivara_cursor_capture", null)
      .on("send_zivara_key_combo", "sent Ctrl+Alt+Delete");
    await openView(mock);
    fireEvent.change(screen.getByLabelText("Quality"), { target: { value: "balanced" } });
    fireEvent.click(screen.getByRole("button", { name: "Key frame" }));
    fireEvent.click(screen.getByLabelText("Cursor in the picture"));
    fireEvent.click(screen.getByRole("button", { name: "Send keys" }));
    fireEvent.input(screen.getByLabelText("Text to type"), { target: { value: "ls -la" } });
    fireEvent.click(screen.getByRole("button", { name: "Type it" }));
    expect(mock.callsOf("set_zivara_stream_quality")).toEqual([{ hostId: "h1", targetId: "desk", preset: "balanced" }]);
    expect(mock.callsOf("request_zivara_keyframe")).toEqual([{ hostId: "h1" }]);
    expect(mock.callsOf("set_zivara_cursor_capture")).toEqual([{ hostId: "h1", targetId: "desk", captureCursor: true }]);
    expect(mock.callsOf("send_zivara_key_combo")).toEqual([{ hostId: "h1", targetId: "desk", combo: "ctrl_alt_del" }]);
    expect(mock.callsOf("send_zivara_text")).toEqual([{ hostId: "h1", text: "ls -la" }]);
    await waitFor(() => expect(screen.getByRole("status").textContent).toContain("sent Ctrl+Alt+Delete"));
  });

  it("locks the pointer natively and releases it again", async () => {
    mock.on("set_native_pointer_lock", (a) => a.locked);
    await openView(mock);
    fireEvent.click(screen.getByRole("button", { name: "Lock pointer" }));
    fireEvent.click(screen.getByRole("button", { name: "Release pointer" }));
    expect(mock.callsOf("set_native_pointer_lock")).toEqual([{ locked: true }, { locked: false }]);
  });

  it("leaves the pointer unlocked when another program holds it", async () => {
    mock.on("set_native_pointer_lock", () => false);
    await openView(mock);
    fireEvent.click(screen.getByRole("button", { name: "Lock pointer" }));
    await waitFor(() => expect(screen.getByRole("status").textContent).toContain("Another program holds the pointer"));
    expect(screen.getByRole("button", { name: "Lock pointer" }).getAttribute("aria-pressed")).toBe("false");
    expect(mock.callsOf("set_native_pointer_lock")).toEqual([{ locked: true }, { locked: false }]);
  });

  it("lets the pointer go when the host is gone", async () => {
    mock.on("set_native_pointer_lock", (a) => a.locked);
    await openView(mock);
    fireEvent.click(screen.getByRole("button", { name: "Lock pointer" }));
    act(() => mock.emit("zivara-host-transport-dropped", { host_id: "h1" }));
    await waitFor(() => expect(mock.callsOf("set_native_pointer_lock")).toEqual([{ locked: true }, { locked: false }]));
    expect(screen.getByRole("button", { name: "Lock pointer" }).getAttribute("aria-pressed")).toBe("false");
  });

  it("keeps the automatic clipboard on while another tab shows", async () => {
    let seq = 0;
    let pushes = 0;
    mock
      .on("set_zivara_auto_clipboard", null)
      .on("read_local_clipboard_text", "")
      .on("write_local_clipboard_text", null)
      .on("poll_zivara_live_meta", (a) => {
        // Once switched on, the host pushes the same text twice (copied again after a change here).
        if (mock.callsOf("set_zivara_auto_clipboard").length === 0 || pushes >= 2)
          return { ...meta, clipboard_seq: a.sinceClipboardSeq };
        pushes++;
        return { ...meta, clipboard_seq: ++seq, clipboard_text: "copied there" };
      });
    await openView(mock);
    fireEvent.click(screen.getByRole("tab", { name: "Clipboard" }));
    fireEvent.click(screen.getByRole("switch", { name: "Automatic clipboard" }));
    await waitFor(() => expect(mock.callsOf("set_zivara_auto_clipboard")).toEqual([{ hostId: "h1", enabled: true }]));
    fireEvent.click(screen.getByRole("tab", { name: "Screen" }));
    await waitFor(() => expect(mock.callsOf("write_local_clipboard_text")).toHaveLength(2), { timeout: 5000 });
    expect(mock.callsOf("write_local_clipboard_text")).toEqual([{ text: "copied there" }, { text: "copied there" }]);
    fireEvent.click(screen.getByRole("tab", { name: "Clipboard" }));
    expect((screen.getByRole("switch", { name: "Automatic clipboard" }) as HTMLInputElement).checked).toBe(true);
  });

  it.each([
    ["zivara-host-manually-disconnected", { host_id: "h1" }, true],
    ["zivara-host-kicked-by-peer", { host_id: "h1", reason: "kicked" }, true],
    ["zivara-host-transport-dropped", { host_id: "h1" }, true],
    ["zivara-host-manually-disconnected", { host_id: "other" }, false],
  ])("%s for %j shows the host as gone: %s", async (event, payload, shown) => {
    await openView(mock);
    act(() => mock.emit(event, payload));
    expect(screen.queryByText("The host is no longer connected.") !== null).toBe(shown);
  });

  it("shows the host as gone when the live metadata says so", async () => {
    mock.fail("poll_zivara_live_meta", "host 'h1' is not connected");
    await openView(mock);
    await waitFor(() => expect(screen.getByText("The host is no longer connected.")).toBeTruthy());
  });

  it("ends the session on Disconnect, whoever else uses it, and closes its window; it says what closing does", async () => {
    mock.on("disconnect_zivara_host", null).on("close_current_zivara_window", null);
    await openView(mock);
    expect(screen.getByText(/^Disconnect ends the session with this host\. Closing this window ends it too, unless/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Disconnect" }));
    expect(mock.callsOf("disconnect_zivara_host")).toEqual([{ hostId: "h1" }]);
    await waitFor(() => expect(mock.callsOf("close_current_zivara_window")).toEqual([{ hostId: "h1", disconnectHost: false }]));
  });

  it("shows text the host copied by itself, as text", async () => {
    let seq = 0;
    mock.on("poll_zivara_live_meta", (a) => {
      seq++;
      return seq === 1
        ? { ...meta, clipboard_seq: 5, clipboard_text: "<b>copied</b>" }
        : { ...meta, clipboard_seq: a.sinceClipboardSeq };
    });
    await openView(mock);
    fireEvent.click(screen.getByRole("tab", { name: "Clipboard" }));
    await waitFor(() => expect(screen.getByText("<b>copied</b>")).toBeTruthy());
    expect(document.querySelector("b")).toBeNull();
  });

  it("keeps the stream when another tab is shown, and ends it when the view goes", async () => {
    const { view } = await openView(mock);
    fireEvent.click(screen.getByRole("tab", { name: "Files" }));
    expect(mock.callsOf("unsubscribe_zivara_stream")).toEqual([]);
    expect((screen.getByRole("application", { hidden: true }) as HTMLElement).closest("[hidden]")).not.toBeNull();
    view.unmount();
    await waitFor(() => expect(mock.callsOf("unsubscribe_zivara_stream")).toEqual([{ hostId: "h1" }]));
  });

  describe("once the host is gone", () => {
    const connected = { host_id: "h1", host_name: "desk", host_platform: "linux", addr: "127.0.0.1:9000", connected: true, transport_kind: "direct_p2p", rtt_ms: 1, targets: [] };
    const status = () => screen.getByRole("status").textContent;
    // The view with its stream live and its metadata read, then the host dropped
    // (the metadata fails from then on, as it does for a host no longer registered).
    async function dropped() {
      await openView(mock);
      await waitFor(() => expect(status()).toMatch(/ · 3 ms · direct_p2p$/));
      mock.fail("poll_zivara_live_meta", "host 'h1' is not connected");
      act(() => mock.emit("zivara-host-transport-dropped", { host_id: "h1" }));
    }
    // A connect that registers the host again: its metadata answers from then on.
    const reconnected = (answer: unknown) => () => {
      mock.on("poll_zivara_live_meta", { ...meta, session_serial: 2 });
      return answer;
    };

    it("follows a new session of its host that another part of the program connected", async () => {
      let subscribed = () => {};
      await dropped();
      expect(status()).toBe("Not connected");
      // The command line connects the host again: the window subscribes that session, and
      // says "Live" only once it has.
      mock.on("subscribe_zivara_stream", () => new Promise((r) => (subscribed = () => r(null))));
      mock.on("poll_zivara_live_meta", { ...meta, session_serial: 7 });
      await waitFor(() => expect(mock.callsOf("subscribe_zivara_stream")).toHaveLength(2), { timeout: 3000 });
      expect(status()).toBe("Reconnecting…");
      act(() => subscribed());
      await waitFor(() => expect(status()).toMatch(/^Live/));
      expect(mock.callsOf("subscribe_zivara_stream")[1]).toEqual(mock.callsOf("subscribe_zivara_stream")[0]);
      expect(screen.queryByText("The host is no longer connected.")).toBeNull();
    });

    it("follows a new session that came before the old one was seen gone", async () => {
      await openView(mock);
      await waitFor(() => expect(status()).toMatch(/ · 3 ms · direct_p2p$/));
      mock.on("poll_zivara_live_meta", { ...meta, session_serial: 8 });
      await waitFor(() => expect(mock.callsOf("subscribe_zivara_stream")).toHaveLength(2), { timeout: 3000 });
      await waitFor(() => expect(status()).toMatch(/^Live/));
    });

    it("says the session's state on the status line, not the stream's", async () => {
      await dropped();
      expect(status()).toBe("Not connected");
      expect(screen.getByRole("button", { name: "Reconnect" })).toBeTruthy();
    });

    it.each<[string, unknown[], unknown]>([
      ["the saved address, offering its PIN", [{ host_id: "h1", host_name: "desk", addr: "10.0.0.9:17582", has_security_pin: true }, { host_id: "h2", host_name: "other", addr: "127.0.0.1:9000", has_security_pin: true }], { addr: "10.0.0.9:17582", securityPin: null, remember: false, savedPin: true, trustDevice: false }],
      ["the bookmark of the address it had", [{ host_id: "h1", host_name: "desk", addr: "10.0.0.9:17582", has_security_pin: false }, { host_id: "h1", host_name: "desk", addr: "127.0.0.1:9000", has_security_pin: false }], { addr: "127.0.0.1:9000", securityPin: null, remember: false, savedPin: true, trustDevice: false }],
      ["the address it had, without a bookmark", [], { addr: "127.0.0.1:9000", securityPin: null, remember: false, savedPin: true, trustDevice: false }],
    ])("reconnects with %s and subscribes the same stream again", async (_, bookmarks, args) => {
      mock.on("list_saved_bookmarks", bookmarks).on("connect_zivara_host", reconnected(connected));
      await dropped();
      fireEvent.click(screen.getByRole("button", { name: "Reconnect" }));
      await waitFor(() => expect(mock.callsOf("subscribe_zivara_stream")).toHaveLength(2));
      expect(mock.callsOf("connect_zivara_host")).toEqual([args]);
      expect(mock.callsOf("subscribe_zivara_stream")[1]).toEqual(mock.callsOf("subscribe_zivara_stream")[0]);
      await waitFor(() => expect(status()).toMatch(/^Live/));
      expect(screen.queryByText("The host is no longer connected.")).toBeNull();
    });

    it.each([true, false])("asks the host for trust again only as the session's connect did (%s)", async (asked) => {
      mock
        .on("poll_zivara_live_meta", { ...meta, trust_asked: asked })
        .on("list_saved_bookmarks", [])
        .on("connect_zivara_host", reconnected(connected));
      await openView(mock);
      await waitFor(() => expect(status()).toMatch(/ · 3 ms · direct_p2p$/));
      mock.fail("poll_zivara_live_meta", "host 'h1' is not connected");
      act(() => mock.emit("zivara-host-transport-dropped", { host_id: "h1" }));
      fireEvent.click(await screen.findByRole("button", { name: "Reconnect" }));
      await waitFor(() => expect(mock.callsOf("connect_zivara_host")).toHaveLength(1));
      expect(mock.callsOf("connect_zivara_host")[0]).toMatchObject({ addr: "127.0.0.1:9000", trustDevice: asked });
    });

    it("switches the automatic clipboard on again in the new session", async () => {
      mock
        .on("list_saved_bookmarks", [])
        .on("connect_zivara_host", reconnected(connected))
        .on("set_zivara_auto_clipboard", null)
        .on("read_local_clipboard_text", "");
      await openView(mock);
      fireEvent.click(screen.getByRole("tab", { name: "Clipboard" }));
      fireEvent.click(screen.getByRole("switch", { name: "Automatic clipboard" }));
      await waitFor(() => expect(mock.callsOf("set_zivara_auto_clipboard")).toHaveLength(1));
      mock.fail("poll_zivara_live_meta", "host 'h1' is not connected");
      act(() => mock.emit("zivara-host-transport-dropped", { host_id: "h1" }));
      fireEvent.click(screen.getByRole("button", { name: "Reconnect" }));
      await waitFor(() => expect(mock.callsOf("set_zivara_auto_clipboard")).toHaveLength(2));
      expect(mock.callsOf("set_zivara_auto_clipboard")[1]).toEqual({ hostId: "h1", enabled: true });
    });

    it("reconnects a relayed session through the private cloud's room", async () => {
      mock.on("poll_zivara_live_meta", { ...meta, transport_kind: "self_hosted_relay", addr: "wss://relay.example/room" });
      await openView(mock);
      await waitFor(() => expect(status()).toMatch(/self_hosted_relay$/));
      mock.on("reconnect_host_via_relay", () => {
        mock.on("poll_zivara_live_meta", { ...meta, transport_kind: "self_hosted_relay", addr: "wss://relay.example/room", session_serial: 2 });
        return { ...connected, transport_kind: "self_hosted_relay" };
      });
      act(() => mock.emit("zivara-host-transport-dropped", { host_id: "h1" }));
      fireEvent.click(screen.getByRole("button", { name: "Reconnect" }));
      await waitFor(() => expect(mock.callsOf("subscribe_zivara_stream")).toHaveLength(2));
      expect(mock.callsOf("reconnect_host_via_relay")).toEqual([{ hostId: "h1", securityPin: null }]);
      expect(mock.callsOf("connect_zivara_host")).toEqual([]);
    });

    it("reconnects a session the cloud relayed through an official relay node, the preferred one", async () => {
      mock.on("poll_zivara_live_meta", { ...meta, transport_kind: "official_relay", addr: "relay://h1" });
      mock.on("get_ui_preferences", { prefer_official_relay_only: false, preferred_official_node_id: "n-fra" });
      await openView(mock);
      await waitFor(() => expect(status()).toMatch(/official_relay$/));
      mock.on("connect_cloud_relay_node", reconnected({ ...connected, transport_kind: "official_relay" }));
      act(() => mock.emit("zivara-host-transport-dropped", { host_id: "h1" }));
      fireEvent.click(screen.getByRole("button", { name: "Reconnect" }));
      await waitFor(() => expect(mock.callsOf("subscribe_zivara_stream")).toHaveLength(2));
      expect(mock.callsOf("connect_cloud_relay_node")).toEqual([
        { targetDeviceId: "h1", securityPin: null, preferredOfficialNodeId: "n-fra" },
      ]);
      expect(mock.callsOf("reconnect_host_via_relay")).toEqual([]);
    });

    it.each<[string, (m: MockBridge) => void, string]>([
      ["a refused connect", (m) => m.fail("connect_zivara_host", "connection refused"), "Could not reconnect: connection refused"],
      [
        "the host's lock-out",
        (m) => m.fail("connect_zivara_host", "rate_limited: 检测到多次错误安全密码尝试，新设备口令验证已保护锁定（请 42 秒后重试；已信任配对设备不受影响）"),
        "Could not reconnect: Too many wrong PINs. Try again in 42 s.",
      ],
      ["another host at the address", (m) => m.on("connect_zivara_host", { ...connected, host_id: "h9" }), "The address now answers as host h9, not this window's host."],
      ["no address known", (m) => m.on("poll_zivara_live_meta", { ...meta, addr: "" }), "no address is known for host 'h1': connect it from the main window"],
    ])("stays not connected after %s, says why and offers Reconnect again", async (_, answer, text) => {
      mock.on("list_saved_bookmarks", []);
      answer(mock);
      await dropped();
      fireEvent.click(screen.getByRole("button", { name: "Reconnect" }));
      await waitFor(() => expect(screen.getByText(text, { exact: false })).toBeTruthy());
      expect(status()).toBe("Not connected");
      expect((screen.getByRole("button", { name: "Reconnect" }) as HTMLButtonElement).disabled).toBe(false);
      expect(mock.callsOf("subscribe_zivara_stream")).toHaveLength(1);
    });

    it("says it is reconnecting while the connect runs", async () => {
      mock.on("list_saved_bookmarks", []).hang("connect_zivara_host");
      await dropped();
      fireEvent.click(screen.getByRole("button", { name: "Reconnect" }));
      await waitFor(() => expect(status()).toBe("Reconnecting…"));
      expect((screen.getByRole("button", { name: "Reconnect" }) as HTMLButtonElement).disabled).toBe(true);
    });
  });
});
