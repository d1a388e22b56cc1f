// The boot loader: runs an installed hot UI bundle when the core reports one,
// with an 8 s watchdog, and the embedded main bundle otherwise or when the
// hot bundle fails to load.
import { bootHandle } from "./handle";

export const WATCHDOG_MS = 8_000;
export const WATCHDOG_REASON = "watchdog_8s_timeout";
// The loader's own calls: short, since the page waits for them.
export const DESCRIPTOR_TIMEOUT_MS = 3_000;
export const REPORT_TIMEOUT_MS = 3_000;

export interface HotBootDescriptor {
  active: boolean;
  version?: string | null;
  nativeVersion?: string | null;
  baseUrl?: string | null;
  entryJs?: string | null;
  cssFiles?: string[] | null;
}

export interface LoaderDeps {
  invoke(command: string, args: Record<string, unknown>, timeoutMs: number): Promise<unknown>;
  importUrl(url: string): Promise<unknown>;
  importEmbedded(): Promise<unknown>;
  reload(): void;
  document: Document;
}

const HOT_CSS_ATTRIBUTE = "data-wevi-hot";

function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message || String(e);
  return typeof e === "string" ? e : String(e);
}

function stripSlash(path: string): string {
  return path.startsWith("/") ? path.slice(1) : path;
}

export async function boot(deps: LoaderDeps): Promise<void> {
  const handle = bootHandle();
  let descriptor: HotBootDescriptor | null = null;
  try {
    descriptor = (await deps.invoke("get_hot_ui_boot_descriptor", {}, DESCRIPTOR_TIMEOUT_MS)) as HotBootDescriptor;
  } catch {
    descriptor = null;
  }
  if (descriptor?.active && descriptor.baseUrl && descriptor.entryJs) {
    const version = descriptor.version ?? "";
    const base = descriptor.baseUrl.replace(/\/$/, "");
    handle.hotVersion = version;
    handle.confirmed = false;
    for (const css of descriptor.cssFiles ?? []) {
      const link = deps.document.createElement("link");
      link.rel = "stylesheet";
      link.href = `${base}/${stripSlash(css)}`;
      link.setAttribute(HOT_CSS_ATTRIBUTE, version);
      deps.document.head.appendChild(link);
    }
    const watchdog = setTimeout(() => {
      if (handle.confirmed) return;
      const reload = () => deps.reload();
      deps.invoke("report_hot_ui_boot_failure", { version, reason: WATCHDOG_REASON }, REPORT_TIMEOUT_MS).then(reload, reload);
    }, WATCHDOG_MS);
    handle.stopWatchdog = () => clearTimeout(watchdog);
    try {
      await deps.importUrl(`${base}/${stripSlash(descriptor.entryJs)}`);
      return;
    } catch (e) {
      handle.stopWatchdog();
      for (const link of deps.document.querySelectorAll(`link[${HOT_CSS_ATTRIBUTE}]`)) link.remove();
      handle.hotVersion = null;
      // The report is not awaited: the embedded bundle starts at once.
      deps
        .invoke("report_hot_ui_boot_failure", { version, reason: errorMessage(e) }, REPORT_TIMEOUT_MS)
        .catch(() => {});
    }
  }
  await deps.importEmbedded();
}
