// The main window: connect by address or peer code, LAN hosts, saved hosts
// and the hosts connected now. A fresh connect opens its host's first target.
// A launch link handed to the program connects its host and opens the
// target it names; opened package files wait in their own card.
// The header's account button swaps these for the account screen.
import { useCallback, useRef, useState } from "preact/hooks";

import { connection, HOST_KICKED, NAVIGATE_SECTION, type ConnectedHost } from "../../api/connection";
import { ensureAppReady, type LaunchLink } from "../../api/launch";
import { openSettings } from "../../api/windows";
import { useI18n } from "../../i18n/i18n";
import { describeError } from "../../ipc/describe";
import { useEvent } from "../../ipc/events";
import { seconds } from "../../ipc/timeouts";
import type { ViewProps } from "../../router";
import { AccountEntry } from "../account/AccountEntry";
import { AccountScreen } from "../account/AccountScreen";
import { useAccountSession } from "../account/useAccountSession";
import { CloudDevices } from "../cloud/CloudDevices";
import { FeedbackDialog } from "../cloud/FeedbackDialog";
import { NewsDialog } from "../cloud/NewsDialog";
import { AuthDialog } from "./AuthDialog";
import { CloseWhileHosting } from "./CloseWhileHosting";
import { Bookmarks } from "./Bookmarks";
import { ConnectedHosts } from "./ConnectedHosts";
import { ConnectForm } from "./ConnectForm";
import { LanHosts } from "./LanHosts";
import { PackageInstalls } from "./PackageInstalls";
import { PinLockNotice } from "./PinLockNotice";
import { PrivateCloudDevices } from "./PrivateCloudDevices";
import { QuitDialog } from "./QuitDialog";
import { useConnect } from "./useConnect";
import { useHandoff } from "./useHandoff";

// A user-timing mark where the last connect answered, before the remote window is asked for
// (bench/ui_remote_screen reads it); each connect replaces the one before.
export const CONNECTED_MARK = "wevi-connected";

export function MainView(_props: ViewProps) {
  const { t } = useI18n();
  const [version, setVersion] = useState(0);
  const [openError, setOpenError] = useState<string | null>(null);
  const hostsHeading = useRef<HTMLHeadingElement>(null);
  const [cloudDialog, setCloudDialog] = useState<"news" | "feedback" | null>(null);
  const account = useAccountSession();
  const [screen, setScreen] = useState<"devices" | "account">("devices");
  const accountButton = useRef<HTMLButtonElement>(null);
  const signedIn = account.session ? account.session.signed_in : account.state.status === "failed" ? false : undefined;
  // Kept here: a host may kick this controller while the account screen is shown. A new
  // connect made here answers it, so the notice goes then.
  const [kicked, setKicked] = useState<string | null>(null);
  useEvent<{ host_id: string; reason: string }>(HOST_KICKED, (p) => setKicked(p?.reason ?? null));
  const onConnected = (host: ConnectedHost) => {
    performance.clearMarks?.(CONNECTED_MARK);
    performance.mark?.(CONNECTED_MARK);
    setVersion((v) => v + 1);
    setOpenError(null);
    setKicked(null);
    const first = host.targets[0];
    if (first) connection.openVmWindow(host, first).catch((e) => setOpenError(describeError(e, t)));
  };
  const { phase, notice, start, cancel } = useConnect(onConnected);
  const openLink = useCallback(
    (link: LaunchLink) => {
      setScreen("devices");
      const app = link.title ?? link.package_name;
      void start(t("launch.opening", { app, host: link.host }), () => ensureAppReady(link), (host) => {
        setVersion((v) => v + 1);
        setOpenError(null);
        const target = host.targets.find((x) => x.id === link.target);
        if (!target) {
          setOpenError(t("launch.noTarget", { host: host.host_name || host.host_id, target: link.target }));
          return;
        }
        connection.openVmWindow(host, target).catch((e) => setOpenError(describeError(e, t)));
      });
    },
    [start, t],
  );
  const handed = useHandoff(openLink);
  useEvent<string>(NAVIGATE_SECTION, (section) => {
    if (section !== "devices") return;
    setScreen("devices");
    setTimeout(() => hostsHeading.current?.focus());
  });
  const busy = phase.kind === "connecting";
  return (
    <main class="main-view">
      <header class="top">
        <h1>{t("app.title")}</h1>
        <AccountEntry account={account} onOpen={() => setScreen("account")} buttonRef={accountButton} />
        <div class="top-actions">
          <button type="button" onClick={() => setCloudDialog("news")}>
            {t("news.open")}
          </button>
          <button type="button" onClick={() => setCloudDialog("feedback")}>
            {t("feedback.open")}
          </button>
          <button type="button" onClick={() => void openSettings(t("settings.windowTitle")).catch(() => {})}>
            {t("settings.open")}
          </button>
        </div>
      </header>
      <div class="connect-status" aria-live="polite">
        {phase.kind === "connecting" && (
          <p class="status" role="status">
            {t("connect.connecting", { host: phase.label })} {t("call.bound", { seconds: seconds(phase.timeoutMs) })}
          </p>
        )}
        {phase.kind === "failed" && (
          <p class="error" role="alert">
            {t("connect.failed", { host: phase.label })} {phase.text}
          </p>
        )}
        {openError && (
          <p class="error" role="alert">
            {openError}
          </p>
        )}
      </div>
      {screen === "account" ? (
        <AccountScreen
          account={account}
          onBack={() => {
            setScreen("devices");
            setTimeout(() => accountButton.current?.focus());
          }}
        />
      ) : (
        <div class="grid">
          <PinLockNotice />
          <PackageInstalls paths={handed.paths} onDismiss={handed.dismiss} version={version} />
          <ConnectForm start={start} busy={busy} />
          <ConnectedHosts version={version} kicked={kicked} headingRef={hostsHeading} />
          <LanHosts start={start} busy={busy} />
          <PrivateCloudDevices start={start} busy={busy} />
          <Bookmarks start={start} busy={busy} version={version} />
          <CloudDevices start={start} busy={busy} version={version} signedIn={signedIn} />
        </div>
      )}
      {cloudDialog === "news" && <NewsDialog onClose={() => setCloudDialog(null)} />}
      {cloudDialog === "feedback" && <FeedbackDialog onClose={() => setCloudDialog(null)} />}
      {notice && <AuthDialog notice={notice} onCancel={cancel} />}
      <QuitDialog />
      <CloseWhileHosting />
    </main>
  );
}
