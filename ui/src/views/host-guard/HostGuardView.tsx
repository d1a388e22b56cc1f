import type { ViewProps } from "../../router";

export function HostGuardView(_props: ViewProps) {
  return <main />;
}
