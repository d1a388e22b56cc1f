// Package files opened with the program wait here: each one's preview read
// from the file (label, package, version, size, ABIs), then its install on
// a target of a connected device, the app opened after it if asked. A
// package waits until it is installed or set aside, so the device can be
// connected meanwhile.
import { useEffect, useId, useState } from "preact/hooks";

import { connection, type ConnectedHost } from "../../api/connection";
import { packages, INSTALL_MS, type InstallOutcome, type PackagePreview } from "../../api/packages";
import { useI18n } from "../../i18n/i18n";
import { HOSTING_MS } from "../../ipc/timeouts";
import { useCall } from "../../ipc/useCall";
import { formatBytes } from "../../remote/paths";
import { CallStatus } from "../../ui/CallStatus";
import { REFRESH_MS } from "./ConnectedHosts";

export function PackageInstalls({
  paths,
  onDismiss,
  version,
}: {
  paths: string[];
  onDismiss: (path: string) => void;
  version: number;
}) {
  const { t } = useI18n();
  const [hosts, setHosts] = useState<ConnectedHost[]>([]);
  useEffect(() => {
    if (paths.length === 0) return;
    const read = () => void connection.listConnected().then(setHosts, () => {});
    read();
    const timer = setInterval(read, REFRESH_MS);
    return () => clearInterval(timer);
  }, [paths.length > 0, version]);
  if (paths.length === 0) return null;
  return (
    <section class="card packages" aria-labelledby="packages-title">
      <h2 id="packages-title">{t("packages.title")}</h2>
      <ul class="rows">
        {paths.map((path) => (
          <PackageItem key={path} path={path} hosts={hosts} onDismiss={() => onDismiss(path)} />
        ))}
      </ul>
    </section>
  );
}

function PackageItem({ path, hosts, onDismiss }: { path: string; hosts: ConnectedHost[]; onDismiss: () => void }) {
  const { t } = useI18n();
  const read = useCall();
  const install = useCall();
  const [preview, setPreview] = useState<PackagePreview | null>(null);
  const [choice, setChoice] = useState("");
  const [launch, setLaunch] = useState(true);
  const [outcome, setOutcome] = useState<InstallOutcome | null>(null);
  const targetId = useId();
  useEffect(() => {
    void read.run(HOSTING_MS, () => packages.inspect(path)).then((p) => p && setPreview(p));
  }, [path]);
  const choices = hosts.flatMap((h) =>
    h.targets.map((target) => ({ key: JSON.stringify([h.host_id, target.id]), label: `${h.host_name || h.host_id} · ${target.name}` })),
  );
  const chosen = choices.some((c) => c.key === choice) ? choice : (choices[0]?.key ?? "");
  const name = preview ? preview.app_label || preview.package_name : fileName(path);
  const onInstall = async (e: Event) => {
    e.preventDefault();
    if (!chosen) return;
    const [hostId, target] = JSON.parse(chosen) as [string, string];
    setOutcome(null);
    const done = await install.run(INSTALL_MS, () => packages.install(hostId, target, path, launch));
    if (done) setOutcome(done);
  };
  const busy = install.state.status === "running";
  return (
    <li class="row package" aria-label={name}>
      <div>
        <div class="package-head">
          {preview?.icon_data_url && <img src={preview.icon_data_url} alt="" width={40} height={40} />}
          <strong>{name}</strong>
        </div>
        <span class="muted">{path}</span>
        <CallStatus state={read.state} busyText={t("packages.reading")} />
        {preview && <Facts preview={preview} />}
        {preview && (
          <form class="package-install" onSubmit={onInstall}>
            {choices.length === 0 ? (
              <p class="muted">{t("packages.noDevice")}</p>
            ) : (
              <>
                <label for={targetId}>{t("packages.target")}</label>
                <select id={targetId} value={chosen} onChange={(e) => setChoice((e.target as HTMLSelectElement).value)}>
                  {choices.map((c) => (
                    <option key={c.key} value={c.key}>
                      {c.label}
                    </option>
                  ))}
                </select>
                <label class="check">
                  <input type="checkbox" checked={launch} onChange={(e) => setLaunch((e.currentTarget as HTMLInputElement).checked)} />
                  {t("packages.launchAfter")}
                </label>
              </>
            )}
            <div class="actions">
              <button type="submit" disabled={!chosen || busy}>
                {t("packages.install")}
              </button>
              <button type="button" disabled={busy} onClick={onDismiss}>
                {outcome ? t("packages.done") : t("packages.setAside")}
              </button>
            </div>
          </form>
        )}
        {!preview && read.state.status === "failed" && (
          <div class="actions">
            <button type="button" onClick={onDismiss}>
              {t("packages.setAside")}
            </button>
          </div>
        )}
        <CallStatus state={install.state} busyText={t("packages.installing", { app: name })} />
        {outcome && (
          <p class="status" role="status">
            {t(outcome.instant_dedup_hit ? "packages.installedKnown" : "packages.installed", {
              app: outcome.package_name ?? name,
              detail: outcome.detail,
            })}
          </p>
        )}
      </div>
    </li>
  );
}

function Facts({ preview }: { preview: PackagePreview }) {
  const { t } = useI18n();
  return (
    <dl class="facts">
      <dt>{t("packages.name")}</dt>
      <dd>
        <code>{preview.package_name}</code>
      </dd>
      {preview.version_name && (
        <>
          <dt>{t("packages.version")}</dt>
          <dd>{preview.version_name}</dd>
        </>
      )}
      <dt>{t("packages.size")}</dt>
      <dd>
        {formatBytes(preview.size_bytes)}
        {preview.is_split_bundle && ` · ${t("packages.splits", { count: preview.split_count })}`}
      </dd>
      {preview.native_abis.length > 0 && (
        <>
          <dt>{t("packages.abis")}</dt>
          <dd>{preview.native_abis.join(", ")}</dd>
        </>
      )}
    </dl>
  );
}

function fileName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1) || path;
}
