// Feedback to the cloud: the form assembles the whole record (the system
// summary only with consent, the e-mail only when given) and keeps each
// ticket the cloud hands back, so that its status can be asked for later.
// The tickets' lookup tokens stay in this window's memory only.
import { useId, useState } from "preact/hooks";

import {
  cloud,
  FEEDBACK_PRODUCT,
  type CloudFeedbackLookupTicket,
  type CloudFeedbackStatusItem,
  type CloudFeedbackSubmitRequest,
  type FeedbackSystemDiagnostics,
} from "../../api/cloud";
import { useI18n, type TextKey } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { CLOUD_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";
import { Dialog } from "../../ui/Dialog";

const CATEGORIES = ["bug", "suggestion", "other"] as const;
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
  const ids = { category: useId(), title: useId(), description: useId(), contact: useId() };
  const [category, setCategory] = useState<(typeof CATEGORIES)[number]>("bug");
  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  const [contact, setContact] = useState("");
  const [withSystem, setWithSystem] = useState(true);
  const [missing, setMissing] = useState(false);
  const [sentId, setSentId] = useState<string | null>(null);
  const [filed, setFiled] = useState(tickets.length);
  const send = useCall();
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
      const payload: CloudFeedbackSubmitRequest = {
        product: FEEDBACK_PRODUCT,
        category,
        title: title.trim(),
        description,
        screenshots: [],
        consented_fields: [...(withSystem ? ["system_info"] : []), ...(email ? ["contact_email"] : [])],
      };
      if (build?.app_version) payload.app_version = build.app_version;
      if (withSystem) payload.system_info = systemSummary(build?.os_platform ?? "linux");
      if (email) payload.contact_email = email;
      return cloud.submitFeedback(payload);
    });
    if (!receipt) return;
    tickets.push({ feedback_id: receipt.feedback_id, lookup_token: receipt.lookup_token });
    setFiled(tickets.length);
    setSentId(receipt.feedback_id);
    setTitle("");
    setDescription("");
  };
  return (
    <Dialog title={t("feedback.title")} onCancel={onClose}>
      <form onSubmit={onSubmit} noValidate>
        <label for={ids.category}>{t("feedback.category")}</label>
        <select
          id={ids.category}
          value={category}
          onChange={(e) => setCategory((e.currentTarget as HTMLSelectElement).value as (typeof CATEGORIES)[number])}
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
        </fieldset>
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
