// Runs `read` now and again whenever this window comes back to the front:
// what it shows may have been changed in another window (the settings).
import { useEffect } from "preact/hooks";

export function useReadOnFocus(read: () => void) {
  useEffect(() => {
    read();
    window.addEventListener("focus", read);
    return () => window.removeEventListener("focus", read);
  }, []);
}
