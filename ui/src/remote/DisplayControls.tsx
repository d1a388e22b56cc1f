// The host's displays, in the screen panel: the resolution of this window's
// display (the sizes the host offers, the current one chosen), and virtual
// displays added beside it and removed again. Each change's outcome, or the
// host's refusal, goes to the panel's status line (`onNote`); the controls
// then show the host's modes and targets read again. Until the host's modes
// are read the resolution stays disabled.
import { useEffect, useState } from "preact/hooks";

import { useI18n } from "../i18n/i18n";
import { errorText } from "../ipc/invoke";
import { isVirtualTarget, type DisplayModes, type HostTarget, type RemoteApi } from "./api";

// The sizes offered for a new virtual display (the host raises anything below 800 x 600).
export const VIRTUAL_SIZES: [number, number][] = [
  [1920, 1080],
  [1280, 720],
  [1024, 768],
  [800, 600],
];

const sizeKey = (w: number, h: number) => `${w}x${h}`;
const sizeLabel = (w: number, h: number) => `${w} × ${h}`;

export function DisplayControls({ api, onNote }: { api: RemoteApi; onNote: (note: string) => void }) {
  const { t } = useI18n();
  const [modes, setModes] = useState<DisplayModes | null>(null);
  const [virtuals, setVirtuals] = useState<HostTarget[]>([]);
  const [newSize, setNewSize] = useState(sizeKey(...VIRTUAL_SIZES[0]!));
  const [busy, setBusy] = useState(false);

  const showTargets = (targets: HostTarget[]) => setVirtuals(targets.filter(isVirtualTarget));
  const reload = () =>
    Promise.allSettled([api.displayModes().then(setModes), api.hostTargets().then(showTargets)]);

  useEffect(() => {
    void reload();
  }, [api]);

  // One change at a time; the note tells its outcome, and the controls show the host's state after it.
  const change = async (work: () => Promise<string>) => {
    setBusy(true);
    try {
      onNote(await work());
    } catch (e) {
      onNote(errorText(e));
    } finally {
      setBusy(false);
    }
    await reload();
  };

  const setResolution = (key: string) => {
    const [w, h] = key.split("x").map(Number) as [number, number];
    void change(async () => t("vm.display.resolutionSet", { size: await api.setDisplayResolution(w, h) }));
  };
  const addVirtual = () => {
    const [w, h] = newSize.split("x").map(Number) as [number, number];
    void change(async () => {
      const targets = await api.createVirtualDisplay(w, h);
      showTargets(targets);
      const made = targets.filter(isVirtualTarget).at(-1);
      return made ? t("vm.display.added", { name: made.name }) : "";
    });
  };
  const removeVirtual = (target: HostTarget) =>
    void change(async () => {
      showTargets(await api.removeVirtualDisplay(target.id));
      return t("vm.display.removed", { name: target.name });
    });

  const current = modes ? sizeKey(...modes.current) : "";
  return (
    <div class="toolbar displays" role="group" aria-label={t("vm.display")}>
      <label>
        {t("vm.display.resolution")}{" "}
        <select value={current} disabled={busy || !modes} onChange={(e) => setResolution(e.currentTarget.value)}>
          {modes?.modes.map((m) => (
            <option value={sizeKey(m.width, m.height)}>
              {m.is_native
                ? t("vm.display.native", { size: sizeLabel(m.width, m.height) })
                : sizeLabel(m.width, m.height)}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t("vm.display.virtualSize")}{" "}
        <select value={newSize} disabled={busy} onChange={(e) => setNewSize(e.currentTarget.value)}>
          {VIRTUAL_SIZES.map(([w, h]) => (
            <option value={sizeKey(w, h)}>{sizeLabel(w, h)}</option>
          ))}
        </select>
      </label>
      <button type="button" disabled={busy} onClick={addVirtual}>
        {t("vm.display.add")}
      </button>
      {virtuals.length > 0 && (
        <ul class="virtual-displays" aria-label={t("vm.display.virtuals")}>
          {virtuals.map((v) => (
            <li>
              {v.name} ({sizeLabel(...v.resolution)}){" "}
              <button
                type="button"
                disabled={busy}
                aria-label={t("vm.display.remove", { name: v.name })}
                onClick={() => removeVirtual(v)}
              >
                {t("vm.display.removeShort")}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
