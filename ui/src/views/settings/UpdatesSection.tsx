// Updates: ask the maker's cloud for a newer version, install it, and follow
// the download and installation as the core reports them.
import { useState } from "preact/hooks";

import { APP_UPDATE_PROGRESS, updates, type AppUpdateCheck, type AppUpdateProgress } from "../../api/updates";
import { useI18n, type TextKey } from "../../i18n/i18n";
import { useEvent } from "../../ipc/events";
import { CLOUD_MS, UPDATE_MS } from "../../ipc/timeouts";
import { useCall } from "../../ipc/useCall";
import { CallStatus } from "../../ui/CallStatus";

const kinds: Record<string, TextKey> = {
  ui_hot: "update.kind.ui_hot",
  core_silent: "update.kind.core_silent",
  full_installer: "update.kind.full_installer",
};

// What the install answered, as a sentence.
function outcomeText(t: ReturnType<typeof useI18n>["t"], answer: string): string {
  if (answer.startsWith("ui_hot_applied:")) return t("update.uiApplied", { version: answer.slice("ui_hot_applied:".length) });
  if (answer.startsWith("core_restarting:")) return t("update.restarting", { version: answer.slice("core_restarting:".length) });
  return t("update.installerOpened", { path: answer });
}

export function UpdatesSection() {
  const { t } = useI18n();
  const check = useCall();
  const install = useCall();
  const [found, setFound] = useState<AppUpdateCheck | null>(null);
  const [progress, setProgress] = useState<AppUpdateProgress | null>(null);
  const [outcome, setOutcome] = useState<string | null>(null);
  useEvent<AppUpdateProgress>(APP_UPDATE_PROGRESS, setProgress);

  const runCheck = async () => {
    setOutcome(null);
    const view = await check.run(CLOUD_MS, updates.check);
    if (view) setFound(view);
  };
  const runInstall = async () => {
    setOutcome(null);
    setProgress(null);
    const answer = await install.run(UPDATE_MS, updates.install);
    if (answer !== undefined) setOutcome(outcomeText(t, answer));
  };
  const kind = found ? kinds[found.update_mode] : undefined;
  return (
    <section class="card" aria-labelledby="update-title">
      <h2 id="update-title">{t("update.title")}</h2>
      {found && <p>{t("update.current", { version: found.current_version })}</p>}
      <button type="button" onClick={runCheck} disabled={check.state.status === "running"}>
        {t("update.check")}
      </button>
      <CallStatus state={check.state} />
      {found && !found.has_update && <p role="status">{t("update.none")}</p>}
      {found?.has_update && (
        <>
          <p role="status">{t("update.available", { version: found.latest_version })}</p>
          {kind && <p>{t(kind)}</p>}
          {found.is_major_baseline_update && <p>{t("update.major")}</p>}
          <button type="button" onClick={runInstall} disabled={install.state.status === "running"}>
            {t("update.install")}
          </button>
        </>
      )}
      {progress && progress.stage !== "error" && (
        <p class="status" aria-live="polite">
          <progress max={100} value={progress.percent} aria-label={t("update.title")} />{" "}
          {t("update.progress", { detail: progress.detail, percent: progress.percent })}
        </p>
      )}
      <CallStatus state={install.state} />
      {outcome && <p role="status">{outcome}</p>}
    </section>
  );
}
