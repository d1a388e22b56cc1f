// A call the user started, with what the view shows about it: running (and
// its bound), done, or the error text.
import { useCallback, useRef, useState } from "preact/hooks";

import { useI18n, type Translate } from "../i18n/i18n";
import { describeError } from "./describe";

export type CallState = { status: "idle" } | { status: "running"; timeoutMs: number } | { status: "failed"; text: string };

// `describe` gives the text of a failure (the command's own text by default).
export function useCall(describe: (reason: unknown, t: Translate) => string = describeError) {
  const { t } = useI18n();
  const [state, setState] = useState<CallState>({ status: "idle" });
  const generation = useRef(0);
  const run = useCallback(
    async <T,>(timeoutMs: number, call: () => Promise<T>): Promise<T | undefined> => {
      const mine = ++generation.current;
      setState({ status: "running", timeoutMs });
      try {
        const value = await call();
        if (mine === generation.current) setState({ status: "idle" });
        return value;
      } catch (e) {
        if (mine === generation.current) setState({ status: "failed", text: describe(e, t) });
        return undefined;
      }
    },
    [t, describe],
  );
  const reset = useCallback(() => {
    generation.current++;
    setState({ status: "idle" });
  }, []);
  return { state, run, reset };
}
