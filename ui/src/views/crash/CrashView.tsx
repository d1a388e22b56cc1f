import type { ViewProps } from "../../router";

export function CrashView(_props: ViewProps) {
  return <main />;
}
