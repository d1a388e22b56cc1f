// The QR sign-in as the core names it: this computer's code started and
// asked about, and, on a signed-in computer, another desktop's code read.
import { invoke } from "../ipc/invoke";
import type { AccountSession } from "./account";

export type QrStatus = "pending" | "scanned" | "confirmed" | "expired" | string;

export interface DesktopQrChallenge {
  qr_id: string;
  qr_uri: string;
  expires_at_ms: number;
  status: QrStatus;
  scanner_email: string | null;
  scanner_name: string | null;
  trust_mode: "trusted" | "temporary" | string;
  idle_timeout_mins: number;
  session: AccountSession | null;
}

export interface ScannedQrLogin {
  qr_uri: string;
  qr_id: string;
  desktop_device_id: string;
  desktop_name: string;
  os_platform: string;
  lan_addrs: string[];
  cloud_qr_id: string | null;
  cloud_url: string;
}

// The start may wait 4.5 s for the cloud; a poll 1.5 s.
export const QR_START_MS = 10_000;
export const QR_POLL_MS = 5_000;
// The scan's notices: 1.5 s to the cloud and 0.9 s to each of three addresses.
export const QR_SCAN_MS = 8_000;
export const QR_POLL_EVERY_MS = 1_500;

export const qrLogin = {
  start: (cloudUrl: string) =>
    invoke<DesktopQrChallenge>("start_desktop_qr_login", { cloudUrl: cloudUrl.trim() ? cloudUrl : null }, QR_START_MS),
  poll: (qrId: string) => invoke<DesktopQrChallenge>("poll_desktop_qr_login", { qrId }, QR_POLL_MS),
  scan: (qrUri: string) => invoke<ScannedQrLogin>("scan_qr_login_uri", { qrUri }, QR_SCAN_MS),
  confirm: (qrUri: string, trustMode: "trusted" | "temporary", idleTimeoutMins: number) =>
    invoke<null>("confirm_qr_login_uri", { qrUri, trustMode, idleTimeoutMins }, QR_POLL_MS),
};
