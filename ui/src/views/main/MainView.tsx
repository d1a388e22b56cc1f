import type { ViewProps } from "../../router";

export function MainView(_props: ViewProps) {
  return <main />;
}
