// The cloud account: password and browser sign-in, the session view, its
// renewal, its idle end and the sign-out, as the core names them.
import { invoke } from "../ipc/invoke";
import { CLOUD_MS, HOSTING_MS, QUICK_MS } from "../ipc/timeouts";

export interface DeviceLease {
  lease_id: string;
  user_id: string;
  email: string;
  device_id: string;
  node_kind: string;
  display_name: string;
  os_platform: string;
  public_key_hex: string;
  issued_at_ms: number;
  expires_at_ms: number;
}

export interface AccountSession {
  signed_in: boolean;
  email?: string | null;
  display_name?: string | null;
  avatar?: string | null;
  cloud_url?: string | null;
  device_id: string;
  lease?: DeviceLease | null;
  cloud_online: boolean;
  cloud_error?: string | null;
  trust_mode: "trusted" | "temporary" | string;
  temp_idle_timeout_mins: number;
}

export interface OAuthProvider {
  provider_code: string;
  display_name: string;
  icon_url: string;
}

export type SsoStatus = "pending" | "approved" | "cancelled" | "expired" | string;

export interface SsoChallenge {
  ticket_id: string;
  verification_code: string;
  authorize_url: string;
  control_origin: string;
  expires_at_ms: number;
  status: SsoStatus;
  approved_email: string | null;
  approved_name: string | null;
  trust_mode: "trusted" | "temporary" | string;
  idle_timeout_mins: number;
  session: AccountSession | null;
  oauth_providers: OAuthProvider[];
}

export type SignInMode = "login" | "register" | "lan";

export interface PasswordSignIn {
  email: string;
  password: string;
  mode: SignInMode;
  displayName?: string;
  // The cloud server's address; blank means the built-in Wevi Cloud.
  cloudUrl?: string;
}

// Payload {"by": "local_user" | "cloud" | the phone's platform}.
export const ACCOUNT_SIGNED_OUT = "account-remotely-signed-out";
// Payload: the account view after a profile change announced by the cloud.
export const ACCOUNT_PROFILE_UPDATED = "account-profile-updated";

// A sign-in is sent once more after a connect error or time-out (8 s each),
// then activated.
export const SIGN_IN_MS = 30_000;
// A renewal trades the refresh token (8 s per attempt, two attempts), then
// brings hosting and the mesh registration in line.
export const RENEW_MS = 30_000;
// How often a running browser sign-in asks whether it was approved.
export const SSO_POLL_EVERY_MS = 2_000;

// A server field left blank is no server: the core then uses Wevi Cloud.
function server(cloudUrl: string | undefined): string | null {
  return cloudUrl && cloudUrl.trim() ? cloudUrl : null;
}

export const account = {
  session: () => invoke<AccountSession>("get_account_session", {}, QUICK_MS),
  // The password goes as typed: blanks at its ends belong to it.
  signIn: (s: PasswordSignIn) =>
    invoke<AccountSession>(
      "sign_in_ortelan_account",
      {
        email: s.email,
        password: s.password,
        displayName: s.mode === "register" && s.displayName?.trim() ? s.displayName : null,
        mode: s.mode,
        cloudUrl: server(s.cloudUrl),
      },
      SIGN_IN_MS,
    ),
  // This device's lease and the account's profile as the cloud holds them now.
  refreshPolicy: () => invoke<AccountSession>("refresh_cloud_policy", {}, CLOUD_MS),
  signOut: () => invoke<AccountSession>("sign_out_account", {}, HOSTING_MS),
  // New tokens and a new device lease for the refresh token this device keeps.
  renew: () => invoke<AccountSession>("refresh_cloud_session", {}, RENEW_MS),
  expireTemporary: () => invoke<AccountSession>("expire_temporary_session", {}, HOSTING_MS),
  providers: (cloudUrl?: string) =>
    invoke<OAuthProvider[]>("list_control_oauth_providers", { cloudUrl: server(cloudUrl) }, HOSTING_MS),
  startSso: (providerHint: string | null, cloudUrl?: string) =>
    invoke<SsoChallenge>("start_control_app_sso_login", { providerHint, cloudUrl: server(cloudUrl) }, HOSTING_MS),
  pollSso: (ticketId: string) => invoke<SsoChallenge>("poll_control_app_sso_login", { ticketId }, HOSTING_MS),
  cancelSso: () => invoke<null>("cancel_control_app_sso_login", {}, QUICK_MS),
};

// The name the account goes by: its display name, else its e-mail.
export function accountName(s: AccountSession): string {
  return s.display_name?.trim() || s.email || "";
}
