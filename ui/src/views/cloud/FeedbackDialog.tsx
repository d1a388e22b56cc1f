// Feedback to the cloud: the form assembles the whole record (the system
// summary and the diagnostic log only with consent, the e-mail only when
// given, the pictures the user attached) and keeps each ticket the cloud
// hands back, so that its status can be asked for later. The tickets'
// lookup tokens stay in this window's memory only.
import { useId, useRef, useState } from "preact/hooks";

import {
  cloud,
  FEEDBACK_PRODUCT,
  type CloudFeedbackLookupTicket,
  type CloudFeedbackStatusItem,
  type CloudFeedbackSubmitRequest,
  type FeedbackScreenshotUpload,
  type FeedbackSystemDiagnostics,
} from "../../api/cloud";
import { useI18n, type TextKey } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { CLOUD_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";
import { Dialog } from "../../ui/Dialog";
import { consentedFields, LOG_LINES, MAX_PICTURES, pastedImages, PICKER_TYPES, placePictures, readPicture, type PictureRefusal } from "./attachments";

const CATEGORIES = ["bug", "suggestion", "other"] as const;
// A report of something broken is more use with the log, so these kinds tick its box.
const LOG_CATEGORIES: readonly string[] = ["bug"];
const categoryLabels: Record<(typeof CATEGORIES)[number], TextKey> = {
  bug: "feedback.category.bug",
  suggestion: "feedback.category.suggestion",
  other: "feedback.category.other",
};
const statusLabels: Record<string, TextKey> = {
  pending: "feedback.status.pending",
  in_progress: "feedback.status.in_progress",
  replied: "feedback.status.replied",
  resolved: "feedback.status.resolved",
};

// The tickets filed from this window, newest last.
const tickets: CloudFeedbackLookupTicket[] = [];

export function forgetFeedbackTickets(): void {
  tickets.length = 0;
}

// What the page can tell of the system; the platform comes from the core.
function systemSummary(osPlatform: string): FeedbackSystemDiagnostics {
  const agent = typeof navigator === "undefined" ? "" : navigator.userAgent;
  const arch = /\b(x86_64|amd64|aarch64|arm64|armv7l|i686)\b/i.exec(agent)?.[1] ?? "";
  const memory = (navigator as Navigator & { deviceMemory?: number }).deviceMemory;
  const info: FeedbackSystemDiagnostics = { os_platform: osPlatform, os_version: "", cpu_arch: arch };
  if (typeof memory === "number" && memory > 0) info.memory_gb = Math.round(memory);
  if (typeof screen !== "undefined" && screen.width > 0)
    info.screen_info = `${screen.width}x${screen.height} @${window.devicePixelRatio || 1}x`;
  return info;
}

export function FeedbackDialog({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  const ids = { category: useId(), title: useId(), description: useId(), contact: useId(), pictures: useId() };
  const [category, setCategory] = useState<(typeof CATEGORIES)[number]>("bug");
  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  const [contact, setContact] = useState("");
  const [withSystem, setWithSystem] = useState(true);
  const [withLog, setWithLog] = useState(true);
  const [pictures, setShownPictures] = useState<FeedbackScreenshotUpload[]>([]);
  // The pictures held now, also for a read that ends after another pick or paste.
  const held = useRef<FeedbackScreenshotUpload[]>([]);
  const setPictures = (next: FeedbackScreenshotUpload[]) => {
    held.current = next;
    setShownPictures(next);
  };
  const [refused, setRefused] = useState<PictureRefusal[]>([]);
  const [missing, setMissing] = useState(false);
  const [sentId, setSentId] = useState<string | null>(null);
  const [filed, setFiled] = useState(tickets.length);
  const send = useCall();
  // Files are read first; they join what is held when read, so that two
  // quick picks or pastes both count against the limit.
  const attach = async (files: (Blob & { name?: string })[]) => {
    if (files.length === 0) return;
    const read = await Promise.all(files.map(readPicture)).catch(() => null);
    if (!read) {
      setRefused([{ kind: "unreadable" }]);
      return;
    }
    const placed = placePictures(held.current, read);
    setPictures(placed.pictures);
    setRefused(placed.refused);
  };
  const chooseCategory = (next: (typeof CATEGORIES)[number]) => {
    setCategory(next);
    if (LOG_CATEGORIES.includes(next)) setWithLog(true);
  };
  const onSubmit = async (e: Event) => {
    e.preventDefault();
    if (!description.trim()) {
      setMissing(true);
      return;
    }
    setMissing(false);
    setSentId(null);
    const receipt = await send.run(CLOUD_MS, async () => {
      const build = await cloud.buildInfo().catch(() => null);
      const email = contact.trim();
      // A log that cannot be read, or holds nothing, is not sent.
      const log = withLog ? (await cloud.diagnosticLog(LOG_LINES).catch(() => null))?.log_text : undefined;
      const withLogText = typeof log === "string" && log.trim() !== "";
      const payload: CloudFeedbackSubmitRequest = {
        product: FEEDBACK_PRODUCT,
        category,
        title: title.trim(),
        description,
        screenshots: pictures,
        consented_fields: consentedFields({
          systemInfo: withSystem,
          diagnosticLog: withLogText,
          contactEmail: !!email,
          screenshots: pictures.length > 0,
        }),
      };
      if (build?.app_version) payload.app_version = build.app_version;
      if (withSystem) payload.system_info = systemSummary(build?.os_platform ?? "linux");
      if (withLogText) payload.diagnostic_log = log;
      if (email) payload.contact_email = email;
      return cloud.submitFeedback(payload);
    });
    if (!receipt) return;
    tickets.push({ feedback_id: receipt.feedback_id, lookup_token: receipt.lookup_token });
    setFiled(tickets.length);
    setSentId(receipt.feedback_id);
    setTitle("");
    setDescription("");
    setPictures([]);
    setRefused([]);
  };
  return (
    <Dialog title={t("feedback.title")} onCancel={onClose}>
      <form onSubmit={onSubmit} noValidate>
        <label for={ids.category}>{t("feedback.category")}</label>
        <select
          id={ids.category}
          value={category}
          onChange={(e) => chooseCategory((e.currentTarget as HTMLSelectElement).value as (typeof CATEGORIES)[number])}
        >
          {CATEGORIES.map((c) => (
            <option key={c} value={c}>
              {t(categoryLabels[c])}
            </option>
          ))}
        </select>
        <label for={ids.title}>{t("feedback.subject")}</label>
        <input id={ids.title} value={title} maxLength={200} onInput={(e) => setTitle((e.currentTarget as HTMLInputElement).value)} />
        <label for={ids.description}>{t("feedback.description")}</label>
        <textarea
          id={ids.description}
          rows={5}
          maxLength={5000}
          value={description}
          aria-invalid={missing}
          onInput={(e) => setDescription((e.currentTarget as HTMLTextAreaElement).value)}
          onPaste={(e) => void attach(pastedImages(e.clipboardData?.items))}
        />
        {missing && (
          <p class="error" role="alert">
            {t("feedback.descriptionRequired")}
          </p>
        )}
        <label for={ids.contact}>{t("feedback.contact")}</label>
        <input
          id={ids.contact}
          type="email"
          autocomplete="email"
          value={contact}
          onInput={(e) => setContact((e.currentTarget as HTMLInputElement).value)}
        />
        <fieldset>
          <legend>{t("feedback.consentTitle")}</legend>
          <label class="check">
            <input type="checkbox" checked={withSystem} onChange={(e) => setWithSystem((e.currentTarget as HTMLInputElement).checked)} />
            {t("feedback.consentSystem")}
          </label>
          <label class="check">
            <input type="checkbox" checked={withLog} onChange={(e) => setWithLog((e.currentTarget as HTMLInputElement).checked)} />
            {t("feedback.consentLog")}
          </label>
        </fieldset>
        <label for={ids.pictures}>{t("feedback.pictures", { max: MAX_PICTURES })}</label>
        <input
          id={ids.pictures}
          type="file"
          accept={PICKER_TYPES}
          multiple
          disabled={pictures.length >= MAX_PICTURES}
          onChange={(e) => {
            const input = e.currentTarget as HTMLInputElement;
            const files = Array.from(input.files ?? []);
            input.value = "";
            void attach(files);
          }}
        />
        {refused.map((r, i) => (
          <p key={i} class="error" role="alert">
            {r.kind === "tooLarge"
              ? t("feedback.pictureTooLarge", { name: r.name })
              : r.kind === "tooMany"
                ? t("feedback.picturesFull", { max: MAX_PICTURES })
                : t("feedback.pictureUnreadable")}
          </p>
        ))}
        {pictures.length > 0 && (
          <ul class="rows" aria-label={t("feedback.attached")}>
            {pictures.map((p, i) => (
              <li key={`${i}|${p.file_name}`} class="row">
                <span>{p.file_name}</span>
                <button
                  type="button"
                  aria-label={t("feedback.removePicture", { name: p.file_name })}
                  onClick={() => {
                    setPictures(held.current.filter((_, j) => j !== i));
                    setRefused([]);
                  }}
                >
                  {t("feedback.remove")}
                </button>
              </li>
            ))}
          </ul>
        )}
        <CallStatus state={send.state} busyText={t("feedback.sending")} />
        {sentId && send.state.status === "idle" && (
          <p class="status" role="status">
            {t("feedback.sent", { id: sentId })}
          </p>
        )}
        <div class="actions">
          <button type="button" onClick={onClose}>
            {t("feedback.close")}
          </button>
          <button type="submit" class="primary" disabled={send.state.status === "running"}>
            {t("feedback.send")}
          </button>
        </div>
      </form>
      {filed > 0 && <Tickets />}
    </Dialog>
  );
}

function Tickets() {
  const { t } = useI18n();
  const lookup = useCall();
  const [items, setItems] = useState<CloudFeedbackStatusItem[] | null>(null);
  const ask = async () => {
    const got = await lookup.run(CLOUD_MS, () => cloud.lookupFeedback([...tickets]));
    if (got) setItems(got);
  };
  return (
    <section aria-labelledby="feedback-tickets">
      <div class="card-head">
        <h3 id="feedback-tickets">{t("feedback.tickets")}</h3>
        <button type="button" onClick={ask} disabled={lookup.state.status === "running"}>
          {t("feedback.lookup")}
        </button>
      </div>
      <CallStatus state={lookup.state} busyText={t("feedback.lookingUp")} />
      {items && (
        <ul class="rows" aria-label={t("feedback.tickets")}>
          {items.map((item, i) => (
            <li key={`${i}|${item.feedback_id}`} class="news-item" data-feedback-id={item.feedback_id}>
              <strong>
                {item.feedback_id} · {statusLabels[item.status] ? t(statusLabels[item.status]!) : item.status}
              </strong>
              {item.description_excerpt && <small>{item.description_excerpt}</small>}
              {item.replies.map((r) => (
                <p key={r.reply_id}>
                  {t("feedback.replyBy", { name: r.responder_name })} {r.body_text}
                </p>
              ))}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
