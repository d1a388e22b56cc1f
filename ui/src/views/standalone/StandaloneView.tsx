// A remote app in a window of its own: the launch link from the address is
// made ready (connecting its host when needed), then its target's remote
// screen is shown.
import { useEffect, useMemo, useState } from "preact/hooks";

import { ensureAppReady, parseLaunchLink } from "../../api/launch";
import { useI18n } from "../../i18n/i18n";
import { useCall } from "../../ipc/useCall";
import { CONNECT_MS } from "../../ipc/timeouts";
import { views, type ViewProps } from "../../router";
import { CallStatus } from "../../ui/CallStatus";

export function StandaloneView({ params }: ViewProps) {
  const { t } = useI18n();
  const link = useMemo(() => parseLaunchLink(params.get("uri") ?? ""), [params]);
  const ready = useCall();
  const [hostId, setHostId] = useState<string | null>(null);
  useEffect(() => {
    if (!link) return;
    void ready.run(CONNECT_MS, () => ensureAppReady(link)).then((host) => host && setHostId(host.host_id));
  }, [link]);
  if (!link)
    return (
      <main>
        <p role="alert">{t("standalone.badLink")}</p>
      </main>
    );
  if (!hostId)
    return (
      <main>
        <h1>{link.title ?? link.package_name}</h1>
        <CallStatus state={ready.state} busyText={t("standalone.preparing", { app: link.title ?? link.package_name })} />
      </main>
    );
  const Remote = views.vm;
  return <Remote params={new URLSearchParams({ view: "vm", hostId, targetId: link.target })} />;
}
