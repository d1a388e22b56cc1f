// Events the core emits to the page, and a hook that listens while a
// component is mounted.
import { useEffect, useRef } from "preact/hooks";

import { bridge } from "./bridge";

export function listen<T = unknown>(event: string, callback: (payload: T) => void): () => void {
  return bridge().listen(event, (message) => callback(message.payload as T));
}

export function useEvent<T = unknown>(event: string, callback: (payload: T) => void): void {
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => listen<T>(event, (payload) => latest.current(payload)), [event]);
}
