// Stands in for the remote-screen view until it is hooked in.
import { useI18n } from "../i18n/i18n";
import type { ViewProps } from "../router";

export function VmView(_props: ViewProps) {
  const { t } = useI18n();
  return (
    <main>
      <h1>{t("view.vmPending")}</h1>
    </main>
  );
}
