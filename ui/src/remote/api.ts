// The commands the remote views call, with their exact names and argument
// keys, in one place. Every awaited call carries a time-out of its own
// (a little above the host's own wait, so the host's answer wins); the input
// commands are sent and not awaited.

import { invoke, invokeBytes } from "../ipc/invoke";

export type FrameTicket = { port: number; ticket: string };

export type LiveMeta = {
  cursor_css: string;
  cursor_visible: boolean;
  clipboard_seq: number;
  clipboard_text: string | null;
  live_rtt_ms: number;
  udp_active: boolean;
  transport_kind: string;
  addr: string;
  // The connect asked the host to trust this device; connecting again asks the same.
  trust_asked: boolean;
  session_state: string;
  capture_ms: number;
  encode_ms: number;
  decode_ms: number;
  // The host's client in the program: another number is another session of the host.
  session_serial: number;
};

export type TerminalSummary = { term_id: string; title?: string; custom_title?: string | null; [k: string]: unknown };
export type TerminalAttached = {
  summary: TerminalSummary;
  term_num: number;
  hydrate_mode: string;
  payload_base64: string;
};
export type TerminalPoll = {
  data_base64: string;
  latest_offset: number | null;
  exit_code: number | null;
  exit_reason: string | null;
};

export type FileEntry = { name: string; path: string; is_dir: boolean; size_bytes: number; modified_ms: number };
export type FilesListing = { target_id: string; current_path: string; parent_path?: string; entries: FileEntry[] };
export type TransferOutcome = { package_name: string | null; detail: string; instant_dedup_hit: boolean };

export type DisplaySize = [number, number];
export type DisplayModes = {
  target_id: string;
  current: DisplaySize;
  original: DisplaySize;
  modes: { width: number; height: number; is_native: boolean }[];
};
// A host's target as the display commands answer it; `is_virtual` marks a display the host added.
export type HostTarget = {
  id: string;
  name: string;
  resolution: DisplaySize;
  capabilities?: { desktop?: { is_virtual?: boolean } | null };
};
export const isVirtualTarget = (t: HostTarget) => t.capabilities?.desktop?.is_virtual === true;

export type PortForward = {
  tunnel_id: string;
  local_addr: string;
  local_port: number;
  zivara_host: string;
  zivara_port: number;
  label: string | null;
  active_streams: number;
  total_connections: number;
  bytes_tx: number;
  bytes_rx: number;
};

export const T = {
  quick: 3_000, // synchronous commands: they never wait for the network
  stream: 15_000,
  host5: 8_000, // commands whose host reply comes within 5 s
  host10: 14_000,
  host15: 20_000,
  window: 10_000,
};

// A transfer's time-out: a minute plus a second per 512 KiB.
export const transferTimeoutMs = (bytes: number) => 60_000 + Math.ceil(bytes / 524_288) * 1_000;

// A command sent and not awaited failed; the view shows the newest such failure.
export type SendFailed = (command: string, reason: unknown) => void;

export class RemoteApi {
  constructor(
    readonly hostId: string,
    readonly targetId: string,
    private readonly sendFailed: SendFailed = () => {},
  ) {}

  private call<R>(cmd: string, args: Record<string, unknown>, timeoutMs: number): Promise<R> {
    return invoke<R>(cmd, { hostId: this.hostId, ...args }, timeoutMs);
  }
  private target<R>(cmd: string, args: Record<string, unknown>, timeoutMs: number): Promise<R> {
    return this.call<R>(cmd, { targetId: this.targetId, ...args }, timeoutMs);
  }
  private send(cmd: string, args: Record<string, unknown>): void {
    invoke(cmd, { hostId: this.hostId, ...args }, T.quick).catch((e) => this.sendFailed(cmd, e));
  }

  // Stream
  subscribe(preferH264: boolean) {
    return this.target<null>("subscribe_zivara_stream", { preferH264 }, T.stream);
  }
  unsubscribe() {
    return this.call<null>("unsubscribe_zivara_stream", {}, T.host5);
  }
  frameTicket() {
    return this.call<FrameTicket>("issue_zivara_frame_ws_ticket", {}, T.quick);
  }
  pollFrame(lastSeq: number) {
    return invokeBytes<Uint8Array>("poll_zivara_frame", { hostId: this.hostId, lastSeq }, T.quick);
  }
  videoAck(ackedSeq: number, renderDelayMs: number) {
    this.send("send_zivara_video_ack", { ackedSeq, renderDelayMs, rxKbps: 0, jitterMs: 0 });
  }
  liveMeta(sinceClipboardSeq: number) {
    return this.call<LiveMeta>("poll_zivara_live_meta", { sinceClipboardSeq }, T.quick);
  }
  setQuality(preset: string) {
    return this.target<null>("set_zivara_stream_quality", { preset }, T.host10);
  }
  setCursorCapture(captureCursor: boolean) {
    return this.target<null>("set_zivara_cursor_capture", { captureCursor }, T.host10);
  }
  requestKeyframe() {
    this.send("request_zivara_keyframe", {});
  }
  // Ends the session with the host, whoever else uses it, and closes the host's windows.
  disconnect() {
    return invoke<null>("disconnect_zivara_host", { hostId: this.hostId }, T.quick);
  }
  // Closes this window only; the session is left as it is.
  closeWindow() {
    return invoke<null>("close_current_zivara_window", { hostId: this.hostId, disconnectHost: false }, T.window);
  }
  pointerLock(locked: boolean) {
    return invoke<boolean>("set_native_pointer_lock", { locked }, T.quick);
  }

  // Input
  pointer(relative: boolean, buttons: number, xOrDx: number, yOrDy: number) {
    this.send("send_zivara_pointer", { relative, buttons, xOrDx, yOrDy });
  }
  wheel(lineUnits: boolean, dx: number, dy: number) {
    this.send("send_zivara_wheel", { lineUnits, dx, dy });
  }
  hidKey(usbHidUsage: number, pressed: boolean, modifiers: number) {
    this.send("send_zivara_hid_key", { usbHidUsage, pressed, modifiers });
  }
  text(text: string) {
    this.send("send_zivara_text", { text });
  }
  keyCombo(combo: string) {
    return this.target<string>("send_zivara_key_combo", { combo }, T.host5);
  }
  releaseModifiers() {
    return this.target<null>("release_zivara_modifiers", {}, T.host5);
  }

  // Clipboard
  setRemoteClipboard(text: string) {
    return this.target<null>("set_zivara_clipboard", { text }, T.host5);
  }
  getRemoteClipboard() {
    return this.target<string>("get_zivara_clipboard", {}, T.host5);
  }
  // The host's side of the automatic clipboard (auto_clipboard.ts).
  setAutoClipboard(enabled: boolean) {
    return this.call<null>("set_zivara_auto_clipboard", { enabled }, T.host5);
  }
  readLocalClipboard() {
    return invoke<string>("read_local_clipboard_text", {}, T.quick);
  }
  writeLocalClipboard(text: string) {
    return invoke<null>("write_local_clipboard_text", { text }, T.quick);
  }

  // The host's displays: this window's target's resolution, and virtual displays beside it.
  displayModes() {
    return this.target<DisplayModes>("list_zivara_display_modes", {}, T.host10);
  }
  setDisplayResolution(width: number, height: number) {
    return this.target<string>("set_zivara_display_resolution", { width, height }, T.host10);
  }
  hostTargets() {
    return this.call<HostTarget[]>("refresh_host_targets", {}, T.host10);
  }
  createVirtualDisplay(width: number, height: number) {
    return this.call<HostTarget[]>("create_zivara_virtual_display", { width, height }, T.host15);
  }
  removeVirtualDisplay(targetId: string) {
    return this.call<HostTarget[]>("remove_zivara_virtual_display", { targetId }, T.host15);
  }

  // Terminals
  openTerminal(cols: number, rows: number) {
    return this.target<TerminalAttached>("open_zivara_terminal", { cols, rows }, T.host15);
  }
  attachTerminal(termId: string, cols: number, rows: number, knownOffset?: number) {
    return this.target<TerminalAttached>("attach_zivara_terminal", { termId, cols, rows, knownOffset }, T.host15);
  }
  listTerminals() {
    return this.target<TerminalSummary[]>("list_zivara_terminals", {}, T.host10);
  }
  closeTerminal(termId: string) {
    return this.target<TerminalSummary[]>("close_zivara_terminal", { termId }, T.host10);
  }
  // An empty or blank title gives the terminal its default name again.
  renameTerminal(termId: string, customTitle: string) {
    return this.target<TerminalSummary[]>("rename_zivara_terminal", { termId, customTitle }, T.host10);
  }
  detachTerminal(termId: string) {
    return this.target<TerminalSummary[]>("detach_zivara_terminal", { termId }, T.host10);
  }
  writeTerminal(termNum: number, dataBase64: string) {
    this.send("write_zivara_terminal", { termNum, dataBase64 });
  }
  resizeTerminal(termNum: number, cols: number, rows: number) {
    this.send("resize_zivara_terminal", { termNum, cols, rows });
  }
  pollTerminal(termNum: number) {
    return this.call<TerminalPoll>("poll_zivara_terminal_output", { termNum }, T.quick);
  }

  // Files
  listRemote(path?: string) {
    return this.target<FilesListing>("list_zivara_files", { path }, T.host15);
  }
  // Dot names too: the window hides them by its own rule, the same for both sides.
  listLocal(path?: string) {
    return invoke<FilesListing>("list_local_files", { path, includeHidden: true }, T.host15);
  }
  deleteRemote(path: string) {
    return this.target<null>("delete_zivara_file", { path }, T.host15);
  }
  deleteLocal(path: string) {
    return invoke<null>("delete_local_file", { path }, T.host15);
  }
  createRemoteDir(path: string) {
    return this.target<null>("create_zivara_dir", { path }, T.host15);
  }
  createLocalDir(path: string) {
    return invoke<null>("create_local_dir", { path }, T.host15);
  }
  // `transferId` names the transfer in its progress events and for a cancel.
  pull(zivaraPath: string, localDir: string, bytes: number, transferId: string) {
    const args = { zivaraPath, localDir, transferId };
    return this.target<TransferOutcome>("pull_zivara_file_to_local", args, transferTimeoutMs(bytes));
  }
  push(filePath: string, destDir: string, bytes: number, transferId: string) {
    const args = { filePath, destDir, transferId };
    return this.target<TransferOutcome>("push_local_file_to_zivara", args, transferTimeoutMs(bytes));
  }
  cancelTransfer(transferId: string) {
    return invoke<boolean>("cancel_zivara_file_transfer", { transferId }, T.quick);
  }

  // Port forwards
  listForwards() {
    return this.call<PortForward[]>("list_zivara_port_forwards", {}, T.quick);
  }
  openForward(zivaraHost: string, zivaraPort: number, localPort: number, label: string | undefined) {
    const args = { zivaraHost, zivaraPort, localPort, label };
    return this.target<PortForward>("open_zivara_port_forward", args, T.host15);
  }
  closeForward(tunnelId: string) {
    return this.call<number>("close_zivara_port_forward", { tunnelId }, T.quick);
  }
}

export const TRANSFER_PROGRESS_EVENT = "zivara-file-transfer-progress";
export type TransferProgressPayload = { transfer_id: string; done_bytes: number; total_bytes: number };
