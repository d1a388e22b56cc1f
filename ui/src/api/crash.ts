// The crash dialog's commands.
import { invoke } from "../ipc/invoke";
import { QUICK_MS, UPLOAD_MS } from "../ipc/timeouts";

export interface PendingCrashReport {
  report_id: string;
  product: string;
  app_version: string;
  crash_kind: string;
  signal_or_code: string;
  error_summary: string;
  occurred_at_ms: number;
}

// The optional parts of a report that leave the machine only with consent.
export const CONSENT_FIELDS = ["environment", "breadcrumbs", "user_note"] as const;
export type ConsentField = (typeof CONSENT_FIELDS)[number];

export const crash = {
  pending: () => invoke<PendingCrashReport | null>("get_pending_crash_report", {}, QUICK_MS),
  submit: (reportId: string, consentedFields: ConsentField[], userNote: string | null, relaunchAfter: boolean) =>
    invoke<unknown>("submit_anonymous_crash_report", { reportId, consentedFields, userNote, relaunchAfter }, UPLOAD_MS),
  dismiss: (reportId: string, relaunchAfter: boolean) =>
    invoke<null>("dismiss_pending_crash_report", { reportId, relaunchAfter }, QUICK_MS),
};
