// Launch links and package files for the main window. What waited in the
// core since start is taken once the window opens; what a second instance
// hands over later announces itself by an event, and is taken then. Taking
// (rather than using the event's payload) empties the core's slot, so a
// reloaded page never opens the same link or package twice.
import { useCallback, useEffect, useState } from "preact/hooks";

import { handoff, LAUNCH_URI, PACKAGE_OPENED } from "../../api/handoff";
import type { LaunchLink } from "../../api/launch";
import { useEvent } from "../../ipc/events";

export function useHandoff(openLink: (link: LaunchLink) => void) {
  const [paths, setPaths] = useState<string[]>([]);
  const takeLink = useCallback(async () => {
    const link = await handoff.takeLaunch().catch(() => null);
    if (link) openLink(link);
  }, [openLink]);
  const takePackages = useCallback(async () => {
    const taken = await handoff.takePackages().catch(() => [] as string[]);
    if (taken.length > 0) setPaths((now) => [...now, ...taken.filter((p) => !now.includes(p))]);
  }, []);
  useEffect(() => {
    void takePackages();
    void takeLink();
  }, []);
  useEvent(LAUNCH_URI, () => void takeLink());
  useEvent(PACKAGE_OPENED, () => void takePackages());
  const dismiss = useCallback((path: string) => setPaths((now) => now.filter((p) => p !== path)), []);
  return { paths, dismiss };
}
