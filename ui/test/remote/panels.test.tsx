import { act, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { I18nProvider } from "../../src/i18n/i18n";
import { RemoteApi } from "../../src/remote/api";
import { ClipboardPanel } from "../../src/remote/ClipboardPanel";
import { SCROLLBACK_LINES, TerminalPanel } from "../../src/remote/TerminalPanel";
import { TunnelsPanel } from "../../src/remote/TunnelsPanel";
import { installMockBridge, type MockBridge } from "../support/mockBridge";
import { renderIn, seriousViolations } from "./render";

// xterm.js needs a real canvas; a stand-in records what the panel does with it.
const xterm = vi.hoisted(() => ({
  made: [] as {
    options: Record<string, unknown>;
    written: string[];
    resets: number;
    data?: (d: string) => void;
    resize?: (s: { cols: number; rows: number }) => void;
  }[],
}));
vi.mock("@xterm/xterm", () => ({
  Terminal: class {
    cols = 100;
    rows = 30;
    rec: (typeof xterm.made)[number];
    constructor(options: Record<string, unknown>) {
      this.rec = { options, written: [], resets: 0 };
      xterm.made.push(this.rec);
    }
    loadAddon() {}
    open() {}
    write(b: Uint8Array) {
      this.rec.written.push(new TextDecoder().decode(b));
    }
    reset() {
      this.rec.resets++;
    }
    focus() {}
    dispose() {}
    onData(cb: (d: string) => void) {
      this.rec.data = cb;
      return { dispose() {} };
    }
    onBinary() {
      return { dispose() {} };
    }
    onResize(cb: (s: { cols: number; rows: number }) => void) {
      this.rec.resize = cb;
      return { dispose() {} };
    }
  },
}));
vi.mock("@xterm/addon-fit", () => ({ FitAddon: class { fit() {} } }));

const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");
const api = () => new RemoteApi("h1", "desk");

describe("the terminal panel", () => {
  let mock: MockBridge;
  beforeEach(() => {
    xterm.made = [];
    mock = installMockBridge()
      .on("list_zivara_terminals", [{ term_id: "T-old", title: "bash" }])
      .on("write_zivara_terminal", null)
      .on("resize_zivara_terminal", null);
  });

  it(`keeps ${SCROLLBACK_LINES} lines of scrollback and lists the host's terminals`, async () => {
    const view = renderIn(<TerminalPanel api={api()} />);
    expect(xterm.made[0].options.scrollback).toBe(5000);
    await waitFor(() => expect(screen.getByRole("option", { name: "bash" })).toBeTruthy());
    expect(mock.callsOf("list_zivara_terminals")).toEqual([{ hostId: "h1", targetId: "desk" }]);
    expect(await seriousViolations(view.container)).toEqual([]);
  });

  it("opens a terminal of the screen's size, writes its output, sends what is typed and its new size", async () => {
    mock.on("open_zivara_terminal", { summary: { term_id: "T-new" }, term_num: 4, hydrate_mode: "delta", payload_base64: "" });
    mock.on("poll_zivara_terminal_output", { data_base64: b64("marker\r\n"), latest_offset: 8, exit_code: null, exit_reason: null });
    renderIn(<TerminalPanel api={api()} />);
    fireEvent.click(screen.getByRole("button", { name: "New terminal" }));
    await waitFor(() => expect(xterm.made[0].written).toContain("marker\r\n"));
    expect(mock.callsOf("open_zivara_terminal")).toEqual([{ hostId: "h1", targetId: "desk", cols: 100, rows: 30 }]);
    act(() => xterm.made[0].data!("ls\r"));
    expect(mock.callsOf("write_zivara_terminal")).toEqual([{ hostId: "h1", termNum: 4, dataBase64: b64("ls\r") }]);
    act(() => xterm.made[0].resize!({ cols: 120, rows: 40 }));
    expect(mock.callsOf("resize_zivara_terminal")).toEqual([{ hostId: "h1", termNum: 4, cols: 120, rows: 40 }]);
  });

  it("shows the exit code when the terminal ends", async () => {
    mock.on("open_zivara_terminal", { summary: { term_id: "T-new" }, term_num: 4, hydrate_mode: "delta", payload_base64: "" });
    mock.on("poll_zivara_terminal_output", { data_base64: "", latest_offset: null, exit_code: 130, exit_reason: "signal" });
    renderIn(<TerminalPanel api={api()} />);
    fireEvent.click(screen.getByRole("button", { name: "New terminal" }));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("The terminal ended (exit code 130)."));
  });

  it("attaches to a listed terminal from its screen snapshot, and closes it", async () => {
    mock.on("attach_zivara_terminal", { summary: { term_id: "T-old" }, term_num: 2, hydrate_mode: "vt_snapshot", payload_base64: b64("$ ") });
    mock.on("poll_zivara_terminal_output", { data_base64: "", latest_offset: null, exit_code: null, exit_reason: null });
    mock.on("close_zivara_terminal", []);
    renderIn(<TerminalPanel api={api()} />);
    await waitFor(() => expect(screen.getByRole("option", { name: "bash" })).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: "Attach" }));
    await waitFor(() => expect(xterm.made[0].written).toEqual(["$ "]));
    expect(mock.callsOf("attach_zivara_terminal")).toEqual([{ hostId: "h1", targetId: "desk", termId: "T-old", cols: 100, rows: 30 }]);
    expect(xterm.made[0].resets).toBeGreaterThan(0);
    fireEvent.click(screen.getByRole("button", { name: "Close terminal" }));
    await waitFor(() => expect(mock.callsOf("close_zivara_terminal")).toEqual([{ hostId: "h1", targetId: "desk", termId: "T-old" }]));
  });

  it("renames the shown terminal and lists the host's answer", async () => {
    mock.on("rename_zivara_terminal", [{ term_id: "T-old", title: "bash", custom_title: "build box" }]);
    renderIn(<TerminalPanel api={api()} />);
    await waitFor(() => expect(screen.getByRole("option", { name: "bash" })).toBeTruthy());
    fireEvent.input(screen.getByLabelText("Terminal name"), { target: { value: "build box" } });
    fireEvent.click(screen.getByRole("button", { name: "Rename" }));
    await waitFor(() => expect(screen.getByRole("option", { name: "build box" })).toBeTruthy());
    expect(mock.callsOf("rename_zivara_terminal")).toEqual([{ hostId: "h1", targetId: "desk", termId: "T-old", customTitle: "build box" }]);
    expect((screen.getByLabelText("Terminal name") as HTMLInputElement).value).toBe("");
  });

  it("detaches: typing goes nowhere, the terminal stays listed, and attaching again asks only for what followed", async () => {
    mock.on("attach_zivara_terminal", { summary: { term_id: "T-old" }, term_num: 2, hydrate_mode: "vt_snapshot", payload_base64: "" });
    mock.on("poll_zivara_terminal_output", { data_base64: b64("abc"), latest_offset: 3, exit_code: null, exit_reason: null });
    mock.on("detach_zivara_terminal", [{ term_id: "T-old", title: "bash" }]);
    renderIn(<TerminalPanel api={api()} />);
    await waitFor(() => expect(screen.getByRole("option", { name: "bash" })).toBeTruthy());
    expect((screen.getByRole("button", { name: "Detach" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Attach" }));
    await waitFor(() => expect(xterm.made[0].written).toContain("abc"));
    fireEvent.click(screen.getByRole("button", { name: "Detach" }));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("Detached: the terminal goes on running on the host."));
    expect(mock.callsOf("detach_zivara_terminal")).toEqual([{ hostId: "h1", targetId: "desk", termId: "T-old" }]);
    act(() => xterm.made[0].data!("ls\r"));
    expect(mock.callsOf("write_zivara_terminal")).toEqual([]);
    expect(screen.getByRole("option", { name: "bash" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Attach" }));
    await waitFor(() => expect(mock.callsOf("attach_zivara_terminal").length).toBe(2));
    expect(mock.callsOf("attach_zivara_terminal")[1]).toEqual({ hostId: "h1", targetId: "desk", termId: "T-old", cols: 100, rows: 30, knownOffset: 3 });
  });
});

describe("the clipboard panel", () => {
  let mock: MockBridge;
  const off = { on: false, turning: false, turn: async () => {}, note: "" };
  beforeEach(() => {
    mock = installMockBridge();
  });

  it("switches the automatic clipboard and shows why a switch failed", () => {
    const turned: boolean[] = [];
    const auto = { on: false, turning: false, turn: async (on: boolean) => void turned.push(on), note: "" };
    const view = renderIn(<ClipboardPanel api={api()} pushed={null} auto={auto} />);
    const toggle = screen.getByRole("switch", { name: "Automatic clipboard" }) as HTMLInputElement;
    expect(toggle.checked).toBe(false);
    fireEvent.click(toggle);
    expect(turned).toEqual([true]);
    // While the host's side turns, the switch waits.
    view.rerender(
      <I18nProvider language="en-US">
        <ClipboardPanel api={api()} pushed={null} auto={{ ...auto, turning: true }} />
      </I18nProvider>,
    );
    expect((screen.getByRole("switch", { name: "Automatic clipboard" }) as HTMLInputElement).disabled).toBe(true);
    view.rerender(
      <I18nProvider language="en-US">
        <ClipboardPanel api={api()} pushed={null} auto={{ ...auto, on: true, note: "host 'h1' is not connected" }} />
      </I18nProvider>,
    );
    expect((screen.getByRole("switch", { name: "Automatic clipboard" }) as HTMLInputElement).checked).toBe(true);
    expect(screen.getByText("host 'h1' is not connected")).toBeTruthy();
  });

  it("sets and reads the host's clipboard from the text field", async () => {
    mock.on("set_zivara_clipboard", null).on("get_zivara_clipboard", "from host");
    const view = renderIn(<ClipboardPanel api={api()} pushed={null} auto={off} />);
    expect(await seriousViolations(view.container)).toEqual([]);
    fireEvent.input(screen.getByLabelText("Clipboard text"), { target: { value: "to host" } });
    fireEvent.click(screen.getByRole("button", { name: "Set the host's clipboard" }));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("The host's clipboard is set."));
    expect(mock.callsOf("set_zivara_clipboard")).toEqual([{ hostId: "h1", targetId: "desk", text: "to host" }]);
    fireEvent.click(screen.getByRole("button", { name: "Read the host's clipboard" }));
    await waitFor(() => expect((screen.getByLabelText("Clipboard text") as HTMLTextAreaElement).value).toBe("from host"));
  });

  it("copies this computer's clipboard to the host, and the host's to this computer", async () => {
    mock
      .on("read_local_clipboard_text", "local text")
      .on("set_zivara_clipboard", null)
      .on("get_zivara_clipboard", "remote text")
      .on("write_local_clipboard_text", null);
    renderIn(<ClipboardPanel api={api()} pushed={null} auto={off} />);
    fireEvent.click(screen.getByRole("button", { name: "This computer's clipboard to the host" }));
    await waitFor(() => expect(mock.callsOf("set_zivara_clipboard")).toEqual([{ hostId: "h1", targetId: "desk", text: "local text" }]));
    fireEvent.click(screen.getByRole("button", { name: "The host's clipboard to this computer" }));
    await waitFor(() => expect(mock.callsOf("write_local_clipboard_text")).toEqual([{ text: "remote text" }]));
    expect(screen.getByRole("status").textContent).toBe("This computer's clipboard is set.");
  });

  it("shows a failure as the command gave it", async () => {
    mock.fail("get_zivara_clipboard", "zivara RPC timed out");
    renderIn(<ClipboardPanel api={api()} pushed={null} auto={off} />);
    fireEvent.click(screen.getByRole("button", { name: "Read the host's clipboard" }));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("zivara RPC timed out"));
  });

  it("offers text the host copied by itself", () => {
    renderIn(<ClipboardPanel api={api()} pushed={"pushed\ttext"} auto={off} />);
    fireEvent.click(screen.getByRole("button", { name: "Use it" }));
    expect((screen.getByLabelText("Clipboard text") as HTMLTextAreaElement).value).toBe("pushed\ttext");
  });
});

describe("the port forward panel", () => {
  const forward = {
    tunnel_id: "f1",
    host_id: "h1",
    target_id: "desk",
    local_addr: "127.0.0.1:40022",
    local_port: 40022,
    zivara_host: "127.0.0.1",
    zivara_port: 22,
    label: "ssh",
    active_streams: 1,
    total_connections: 3,
    bytes_tx: 2048,
    bytes_rx: 10,
  };

  it("lists the forwards with their counters, opens one and closes one", async () => {
    const mock = installMockBridge()
      .on("list_zivara_port_forwards", [forward])
      .on("open_zivara_port_forward", forward)
      .on("close_zivara_port_forward", 1);
    const view = renderIn(<TunnelsPanel api={api()} />);
    await waitFor(() => expect(screen.getByText("127.0.0.1:40022 → 127.0.0.1:22")).toBeTruthy());
    expect(screen.getByText("1 open · 3 total · 2.0 KiB sent · 10 B received")).toBeTruthy();
    expect(await seriousViolations(view.container)).toEqual([]);
    const add = screen.getByRole("button", { name: "Open forward" }) as HTMLButtonElement;
    fireEvent.input(screen.getByLabelText("Port on the host's side"), { target: { value: "70000" } });
    expect(add.disabled).toBe(true);
    fireEvent.input(screen.getByLabelText("Port on the host's side"), { target: { value: "5432" } });
    fireEvent.input(screen.getByLabelText("Label"), { target: { value: "db" } });
    fireEvent.click(add);
    await waitFor(() =>
      expect(mock.callsOf("open_zivara_port_forward")).toEqual([
        { hostId: "h1", targetId: "desk", zivaraHost: "127.0.0.1", zivaraPort: 5432, localPort: 0, label: "db" },
      ]),
    );
    fireEvent.click(within(document.querySelector("li[data-tunnel='f1']") as HTMLElement).getByRole("button", { name: "Close" }));
    await waitFor(() => expect(mock.callsOf("close_zivara_port_forward")).toEqual([{ hostId: "h1", tunnelId: "f1" }]));
  });

  it("shows what the core answers when forwards cannot be listed", async () => {
    installMockBridge();
    renderIn(<TunnelsPanel api={api()} />);
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("list_zivara_port_forwards"));
  });
});
