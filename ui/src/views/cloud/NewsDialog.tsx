// The cloud's official announcements and this application's change log, as
// the cloud sends them and in its order, asked for when the user opens them.
// Only the plain-text bodies are shown; links open in the user's browser.
import { cloud, type ClientAnnouncementItem, type PublicChangelogEntry } from "../../api/cloud";
import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { useLoad } from "../../ipc/useLoad";
import { CLOUD_MS, QUICK_MS } from "../../ipc/timeouts";
import { CallStatus } from "../../ui/CallStatus";
import { Dialog } from "../../ui/Dialog";
import { localized, localizedList, webLink } from "./localized";

export function NewsDialog({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  const announcements = useLoad(CLOUD_MS, cloud.announcements);
  const changelogs = useLoad(CLOUD_MS, cloud.changelogs);
  return (
    <Dialog title={t("news.title")} onCancel={onClose}>
      <div class="news">
        <section aria-labelledby="news-announcements">
          <h3 id="news-announcements">{t("news.announcements")}</h3>
          <CallStatus state={announcements.state} busyText={t("news.loadingAnnouncements")} />
          {announcements.value?.length === 0 && <p class="muted">{t("news.announcementsNone")}</p>}
          {announcements.value && announcements.value.length > 0 && (
            <ul class="rows" aria-label={t("news.announcements")}>
              {announcements.value.map((a, i) => (
                <Announcement key={`${i}|${a.id}`} item={a} />
              ))}
            </ul>
          )}
        </section>
        <section aria-labelledby="news-changelog">
          <h3 id="news-changelog">{t("news.changelog")}</h3>
          <CallStatus state={changelogs.state} busyText={t("news.loadingChangelog")} />
          {changelogs.value?.length === 0 && <p class="muted">{t("news.changelogNone")}</p>}
          {changelogs.value && changelogs.value.length > 0 && (
            <ul class="rows" aria-label={t("news.changelog")}>
              {changelogs.value.map((entry, i) => (
                <Changelog key={`${i}|${entry.version}`} entry={entry} />
              ))}
            </ul>
          )}
        </section>
      </div>
      <div class="actions">
        <button type="button" onClick={onClose}>
          {t("news.close")}
        </button>
      </div>
    </Dialog>
  );
}

function Announcement({ item }: { item: ClientAnnouncementItem }) {
  const { t, language } = useI18n();
  const open = useCall();
  const title = localized(language, item.title_zh, item.title_en) || item.slug;
  const summary = localized(language, item.summary_zh, item.summary_en);
  const body = localized(language, item.body_text_zh, item.body_text_en);
  const link = webLink(item.target_url) ?? webLink(item.canonical_web_url);
  return (
    <li class="news-item" data-announcement-id={item.id}>
      <strong>
        {title}
        {item.pinned ? <span class="tag">{t("news.pinned")}</span> : null}
      </strong>
      {item.published_date && <small>{item.published_date}</small>}
      {summary && <p>{summary}</p>}
      {body && body !== summary && <p class="news-body">{body}</p>}
      {link && (
        <button
          type="button"
          aria-label={t("news.openLinkNamed", { title })}
          onClick={() => void open.run(QUICK_MS, () => cloud.openLink(link))}
        >
          {t("news.openLink")}
        </button>
      )}
      <CallStatus state={open.state} />
    </li>
  );
}

function Changelog({ entry }: { entry: PublicChangelogEntry }) {
  const { t, language } = useI18n();
  const title = localized(language, entry.title_zh, entry.title_en);
  const items = localizedList(language, entry.items_zh, entry.items_en);
  return (
    <li class="news-item">
      <strong>{t("news.version", { version: entry.version.replace(/^v/i, "") })}</strong>
      {entry.date && <small>{entry.date}</small>}
      {title && <p>{title}</p>}
      {items.length > 0 && (
        <ul>
          {items.map((text, i) => (
            <li key={i}>{text}</li>
          ))}
        </ul>
      )}
    </li>
  );
}
