// One page, many windows: the window address's `view` parameter picks the view.
import type { FunctionComponent } from "preact";

import { useI18n } from "./i18n/i18n";
import { CrashView } from "./views/crash/CrashView";
import { HostGuardView } from "./views/host-guard/HostGuardView";
import { MainView } from "./views/main/MainView";
import { SettingsView } from "./views/settings/SettingsView";
import { StandaloneView } from "./views/standalone/StandaloneView";
import { VmView } from "./remote/VmView";

export type ViewName = "main" | "settings" | "vm" | "standalone" | "host-guard" | "crash";

export interface Route {
  view: ViewName | null;
  requested: string;
  params: URLSearchParams;
}

export function parseRoute(search: string): Route {
  const params = new URLSearchParams(search);
  const requested = params.get("view") ?? "main";
  const known: readonly string[] = ["main", "settings", "vm", "standalone", "host-guard", "crash"];
  return { view: known.includes(requested) ? (requested as ViewName) : null, requested, params };
}

export interface ViewProps {
  params: URLSearchParams;
}

export const views: Record<ViewName, FunctionComponent<ViewProps>> = {
  main: MainView,
  settings: SettingsView,
  vm: VmView,
  standalone: StandaloneView,
  "host-guard": HostGuardView,
  crash: CrashView,
};

export function Router({ route }: { route: Route }) {
  const { t } = useI18n();
  if (!route.view)
    return (
      <main>
        <p role="alert">{t("view.unknown", { view: route.requested })}</p>
      </main>
    );
  const View = views[route.view];
  return <View params={route.params} />;
}
