// Launch links ("weviremote://launch?host=..&target=..&pkg=.."), read the way
// the core reads them, and the command that makes the linked app ready.
import { invoke } from "../ipc/invoke";
import { CONNECT_MS } from "../ipc/timeouts";
import type { ConnectedHost } from "./connection";

export interface LaunchLink {
  host: string;
  target: string;
  package_name: string;
  orientation: string | null;
  standalone: boolean;
  title: string | null;
  addr?: string;
}

// "%XX" for a byte, "+" for a blank; a stray "%" stays; bad UTF-8 becomes U+FFFD.
export function percentDecode(text: string): string {
  const bytes: number[] = [];
  const raw = new TextEncoder().encode(text);
  for (let i = 0; i < raw.length; i++) {
    const b = raw[i]!;
    if (b === 0x25 && i + 2 < raw.length && isHex(raw[i + 1]!) && isHex(raw[i + 2]!)) {
      bytes.push(parseInt(String.fromCharCode(raw[i + 1]!, raw[i + 2]!), 16));
      i += 2;
    } else bytes.push(b === 0x2b ? 0x20 : b);
  }
  return new TextDecoder("utf-8").decode(new Uint8Array(bytes));
}

function isHex(b: number): boolean {
  return (b >= 0x30 && b <= 0x39) || (b >= 0x41 && b <= 0x46) || (b >= 0x61 && b <= 0x66);
}

export function isSafePackageName(name: string): boolean {
  return (
    name.length >= 1 &&
    name.length <= 180 &&
    name.includes(".") &&
    !name.startsWith(".") &&
    !name.endsWith(".") &&
    /^[A-Za-z0-9._-]+$/.test(name)
  );
}

export function normalizeOrientation(value: string): string | null {
  const v = value.trim().toLowerCase();
  if (["p", "portrait", "vertical"].includes(v)) return "portrait";
  if (["l", "landscape", "horizontal"].includes(v)) return "landscape";
  return null;
}

export function parseLaunchLink(text: string): LaunchLink | null {
  const prefix = "weviremote://";
  if (!text.startsWith(prefix)) return null;
  const rest = text.slice(prefix.length);
  const q = rest.indexOf("?");
  if (q < 0 || rest.slice(0, q).replace(/\/+$/, "") !== "launch") return null;
  const link: Partial<LaunchLink> = { orientation: null, title: null, standalone: true };
  for (const piece of rest.slice(q + 1).split("&")) {
    const eq = piece.indexOf("=");
    if (eq < 0) continue;
    const key = piece.slice(0, eq);
    const value = percentDecode(piece.slice(eq + 1));
    const blank = value.trim() === "";
    switch (key) {
      case "host":
        if (!blank) link.host = value;
        break;
      case "addr":
        if (!blank) link.addr = value;
        break;
      case "title":
        if (!blank) link.title = value;
        break;
      case "target":
      case "vm":
        if (!blank) link.target = value;
        break;
      case "pkg":
        if (isSafePackageName(value)) link.package_name = value;
        break;
      case "orientation":
        link.orientation = normalizeOrientation(value);
        break;
      case "standalone":
        link.standalone = !(value === "0" || value.toLowerCase() === "false");
        break;
    }
  }
  if (!link.host || !link.target || !link.package_name) return null;
  return link as LaunchLink;
}

export const ensureAppReady = (launch: LaunchLink) =>
  invoke<ConnectedHost>("ensure_zivara_app_ready", { launch }, CONNECT_MS);
