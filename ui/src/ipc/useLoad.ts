// A value the view reads from the core when it mounts (and on reload), with
// the state of the last read.
import { useCallback, useEffect, useState } from "preact/hooks";

import { useCall } from "./useCall";

export function useLoad<T>(timeoutMs: number, read: () => Promise<T>) {
  const call = useCall();
  const [value, setValue] = useState<T | undefined>(undefined);
  const reload = useCallback(async () => {
    const got = await call.run(timeoutMs, read);
    if (got !== undefined) setValue(() => got);
  }, [call.run]);
  useEffect(() => {
    void reload();
  }, []);
  return { value, setValue, state: call.state, reload };
}
