import type { ViewProps } from "../../router";

export function SettingsView(_props: ViewProps) {
  return <main />;
}
