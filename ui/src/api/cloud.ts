// The account's cloud commands and their records, as the core names them:
// the devices of the account's mesh (and smart connect to one of them), the
// password and the account itself, feedback (with the diagnostic log it may
// carry), announcements and the change log.
import { invoke } from "../ipc/invoke";
import { CLOUD_MS, CONNECT_MS, QUICK_MS } from "../ipc/timeouts";
import type { AccountSession } from "./account";
import type { ConnectedHost } from "./connection";

export interface MeshTargetSummary {
  id: string;
  name: string;
  [key: string]: unknown;
}

// A device as the cloud lists it. The record goes back to smart connect
// whole, as it came, so fields this view does not show are kept too.
export interface MeshNodeSummary {
  device_id: string;
  user_id: string;
  display_name: string;
  os_platform: string;
  node_kind: string;
  online: boolean;
  wrp_port: number;
  lan_addrs: string[];
  wan_addrs: string[];
  requires_pin: boolean;
  targets: MeshTargetSummary[];
  last_seen_ms: number;
  [key: string]: unknown;
}

export interface FeedbackSystemDiagnostics {
  os_platform: string;
  os_version: string;
  cpu_arch: string;
  memory_gb?: number;
  screen_info?: string;
  extra_summary?: string;
}

export interface FeedbackScreenshotUpload {
  file_name: string;
  content_type: string;
  data_base64: string;
}

export interface CloudFeedbackSubmitRequest {
  product: string;
  category: string;
  title: string;
  description: string;
  app_version?: string;
  system_info?: FeedbackSystemDiagnostics;
  contact_email?: string;
  screenshots: FeedbackScreenshotUpload[];
  diagnostic_log?: string;
  consented_fields: string[];
}

// The newest lines of the diagnostic log, scrubbed for upload by the core.
export interface DiagnosticLogSnapshot {
  log_text: string;
  total_lines: number;
  warn_error_count: number;
  log_file_path: string;
  [key: string]: unknown;
}

export interface CloudFeedbackSubmitResponse {
  feedback_id: string;
  lookup_token: string;
  created_at_ms: number;
}

export interface CloudFeedbackLookupTicket {
  feedback_id: string;
  lookup_token: string;
}

export interface CloudFeedbackReplyPublic {
  reply_id: string;
  responder_name: string;
  body_text: string;
  created_at_ms: number;
}

export interface CloudFeedbackStatusItem {
  feedback_id: string;
  product: string;
  category: string;
  description_excerpt: string;
  status: string;
  screenshot_count: number;
  created_at_ms: number;
  replies: CloudFeedbackReplyPublic[];
}

export interface ClientAnnouncementItem {
  id: string;
  slug: string;
  kind: string;
  product_scope: string;
  title_zh: string;
  title_en: string;
  summary_zh: string;
  summary_en: string;
  body_text_zh: string;
  body_text_en: string;
  body_html_zh: string;
  body_html_en: string;
  poster_image_url: string;
  target_url: string;
  canonical_web_url: string;
  popup_on_launch: boolean;
  pinned: boolean;
  published_at_ms: number;
  published_date: string;
}

export interface PublicChangelogEntry {
  version: string;
  date: string;
  product: string;
  title_zh: string;
  title_en: string;
  items_zh: string[];
  items_en: string[];
}

export interface BuildFlavorInfo {
  app_version: string;
  os_platform: string;
  [key: string]: unknown;
}

// The product key the cloud files this application's feedback under.
export const FEEDBACK_PRODUCT = "wevi-remote";

// A blank text is none (the command then picks its own default).
function optionalText(value: string | undefined): string | null {
  return value && value.trim() ? value : null;
}

export const cloud = {
  listMeshNodes: () => invoke<MeshNodeSummary[]>("list_cloud_mesh_nodes", {}, CLOUD_MS),
  // The PIN, when the host asks for one, goes through the connect prompt; the
  // preferred official relay node steers the race's official relay stage.
  connectMeshNode: (node: MeshNodeSummary, preferredNodeId: string | null) =>
    invoke<ConnectedHost>(
      "smart_connect_mesh_node",
      { node, securityPin: null, preferredOfficialNodeId: optionalText(preferredNodeId ?? undefined) },
      CONNECT_MS,
    ),
  changePassword: (currentPassword: string, newPassword: string) =>
    invoke<null>("change_cloud_password", { currentPassword, newPassword }, CLOUD_MS),
  requestPasswordReset: (email: string, locale: string, cloudUrl?: string) =>
    invoke<number>("request_cloud_password_reset", { email, locale, cloudUrl: optionalText(cloudUrl) }, CLOUD_MS),
  confirmPasswordReset: (email: string, code: string, newPassword: string, cloudUrl?: string) =>
    invoke<null>("confirm_cloud_password_reset", { email, code, newPassword, cloudUrl: optionalText(cloudUrl) }, CLOUD_MS),
  // Answers the signed-out account once the cloud deleted it.
  deleteAccount: (password: string) => invoke<AccountSession>("delete_cloud_account", { password }, CLOUD_MS),
  submitFeedback: (payload: CloudFeedbackSubmitRequest) =>
    invoke<CloudFeedbackSubmitResponse>("submit_app_feedback", { payload }, CLOUD_MS),
  diagnosticLog: (maxLines: number) =>
    invoke<DiagnosticLogSnapshot>("get_diagnostic_log_snapshot", { maxLines, warnOnly: false }, QUICK_MS),
  lookupFeedback: (tickets: CloudFeedbackLookupTicket[]) =>
    invoke<CloudFeedbackStatusItem[]>("lookup_app_feedback_tickets", { tickets }, CLOUD_MS),
  announcements: () => invoke<ClientAnnouncementItem[]>("fetch_official_announcements", {}, CLOUD_MS),
  changelogs: () => invoke<PublicChangelogEntry[]>("fetch_app_changelogs", {}, CLOUD_MS),
  // An announcement's web address, in the user's browser.
  openLink: (url: string) => invoke<null>("open_external_url", { url }, QUICK_MS),
  buildInfo: () => invoke<BuildFlavorInfo>("get_build_flavor_info", {}, QUICK_MS),
};
