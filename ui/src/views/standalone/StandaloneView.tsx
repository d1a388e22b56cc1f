import type { ViewProps } from "../../router";

export function StandaloneView(_props: ViewProps) {
  return <main />;
}
