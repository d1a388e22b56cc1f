import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { confirmWhenDrawn, reportRenderCrash, resetRenderCrash } from "../src/boot/confirm";
import { bootHandle } from "../src/boot/handle";
import { boot, WATCHDOG_MS, type HotBootDescriptor, type LoaderDeps } from "../src/boot/loader";

interface Rig {
  deps: LoaderDeps;
  calls: { command: string; args: Record<string, unknown> }[];
  imported: string[];
  embedded: number;
  reloads: number;
}

function rig(descriptor: HotBootDescriptor | Error, importFails?: Error): Rig {
  const r: Rig = { calls: [], imported: [], embedded: 0, reloads: 0, deps: undefined as unknown as LoaderDeps };
  r.deps = {
    invoke: async (command, args) => {
      r.calls.push({ command, args });
      if (command === "get_hot_ui_boot_descriptor") {
        if (descriptor instanceof Error) throw descriptor;
        return descriptor;
      }
      return null;
    },
    importUrl: async (url) => {
      r.imported.push(url);
      if (importFails) throw importFails;
    },
    importEmbedded: async () => {
      r.embedded++;
    },
    reload: () => {
      r.reloads++;
    },
    document,
  };
  return r;
}

const hot: HotBootDescriptor = {
  active: true,
  version: "0.1.9",
  nativeVersion: "0.1.8.0065",
  baseUrl: "weviota://localhost/v0.1.9/",
  entryJs: "/assets/main-NEW.js",
  cssFiles: ["assets/main-NEW.css", "/assets/extra.css"],
};

function hotLinks(): string[] {
  return [...document.querySelectorAll<HTMLLinkElement>("link[data-wevi-hot]")].map((l) => l.getAttribute("href")!);
}

beforeEach(() => {
  vi.useFakeTimers();
  resetRenderCrash();
  document.head.replaceChildren();
  document.body.replaceChildren();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("boot without a hot bundle", () => {
  it.each<[string, HotBootDescriptor | Error]>([
    ["inactive", { active: false }],
    ["active without an address", { active: true, version: "1", entryJs: "a.js" }],
    ["active without an entry", { active: true, version: "1", baseUrl: "weviota://localhost/v1" }],
    ["descriptor query failed", new Error("no state")],
  ])("%s: the embedded bundle at once, no watchdog", async (_name, descriptor) => {
    const r = rig(descriptor);
    await boot(r.deps);
    expect(r.embedded).toBe(1);
    expect(r.imported).toEqual([]);
    expect(bootHandle().hotVersion).toBeNull();
    await vi.advanceTimersByTimeAsync(WATCHDOG_MS * 2);
    expect(r.calls.map((c) => c.command)).toEqual(["get_hot_ui_boot_descriptor"]);
    expect(r.reloads).toBe(0);
  });
});

describe("boot of a hot bundle", () => {
  it("links its style sheets and imports its entry under its base address", async () => {
    const r = rig(hot);
    await boot(r.deps);
    expect(hotLinks()).toEqual([
      "weviota://localhost/v0.1.9/assets/main-NEW.css",
      "weviota://localhost/v0.1.9/assets/extra.css",
    ]);
    expect(r.imported).toEqual(["weviota://localhost/v0.1.9/assets/main-NEW.js"]);
    expect(r.embedded).toBe(0);
    expect(bootHandle()).toMatchObject({ hotVersion: "0.1.9", confirmed: false });
  });

  it("reports the 8 s watchdog and reloads when the bundle never confirms", async () => {
    const r = rig(hot);
    await boot(r.deps);
    await vi.advanceTimersByTimeAsync(WATCHDOG_MS - 1);
    expect(r.reloads).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.calls.at(-1)).toEqual({
      command: "report_hot_ui_boot_failure",
      args: { version: "0.1.9", reason: "watchdog_8s_timeout" },
    });
    expect(r.reloads).toBe(1);
  });

  it("reloads after the watchdog even when its report fails", async () => {
    const r = rig(hot);
    r.deps.invoke = async (command) => {
      if (command === "get_hot_ui_boot_descriptor") return hot;
      throw new Error("report refused");
    };
    await boot(r.deps);
    await vi.advanceTimersByTimeAsync(WATCHDOG_MS);
    expect(r.reloads).toBe(1);
  });

  it("falls back to the embedded bundle when the import fails, and reports the error", async () => {
    const r = rig(hot, new Error("Importing a module script failed."));
    await boot(r.deps);
    expect(r.embedded).toBe(1);
    expect(hotLinks()).toEqual([]);
    expect(bootHandle().hotVersion).toBeNull();
    expect(r.calls).toContainEqual({
      command: "report_hot_ui_boot_failure",
      args: { version: "0.1.9", reason: "Importing a module script failed." },
    });
    await vi.advanceTimersByTimeAsync(WATCHDOG_MS * 2);
    expect(r.reloads).toBe(0);
  });
});

describe("the main bundle's confirmation", () => {
  async function bootedHot(): Promise<Rig> {
    const r = rig(hot);
    await boot(r.deps);
    return r;
  }

  it("confirms one frame and 150 ms after the first render, and the watchdog stays quiet", async () => {
    const r = await bootedHot();
    const root = document.createElement("div");
    root.append(document.createElement("main"));
    confirmWhenDrawn(root, r.deps.invoke);
    await vi.advanceTimersByTimeAsync(16);
    expect(r.calls.some((c) => c.command === "confirm_hot_ui_healthy")).toBe(false);
    await vi.advanceTimersByTimeAsync(150);
    expect(r.calls).toContainEqual({ command: "confirm_hot_ui_healthy", args: { version: "0.1.9" } });
    expect(bootHandle().confirmed).toBe(true);
    await vi.advanceTimersByTimeAsync(WATCHDOG_MS);
    expect(r.calls.some((c) => c.command === "report_hot_ui_boot_failure")).toBe(false);
    expect(r.reloads).toBe(0);
  });

  it("does not confirm an empty root; the watchdog then fires", async () => {
    const r = await bootedHot();
    confirmWhenDrawn(document.createElement("div"), r.deps.invoke);
    await vi.advanceTimersByTimeAsync(WATCHDOG_MS);
    expect(r.calls.some((c) => c.command === "confirm_hot_ui_healthy")).toBe(false);
    expect(r.reloads).toBe(1);
  });

  it("reports a render crash before confirmation as render_crash and reloads", async () => {
    const r = await bootedHot();
    const root = document.createElement("div");
    root.append(document.createElement("main"));
    confirmWhenDrawn(root, r.deps.invoke);
    reportRenderCrash(r.deps.invoke, r.deps.reload);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.calls.at(-1)).toEqual({
      command: "report_hot_ui_boot_failure",
      args: { version: "0.1.9", reason: "render_crash" },
    });
    expect(r.reloads).toBe(1);
    await vi.advanceTimersByTimeAsync(WATCHDOG_MS);
    expect(r.calls.some((c) => c.command === "confirm_hot_ui_healthy")).toBe(false);
    expect(r.reloads).toBe(1);
  });

  it("does nothing for the embedded bundle", async () => {
    const r = rig({ active: false });
    await boot(r.deps);
    const root = document.createElement("div");
    root.append(document.createElement("main"));
    confirmWhenDrawn(root, r.deps.invoke);
    reportRenderCrash(r.deps.invoke, r.deps.reload);
    await vi.advanceTimersByTimeAsync(WATCHDOG_MS);
    expect(r.calls.map((c) => c.command)).toEqual(["get_hot_ui_boot_descriptor"]);
    expect(r.reloads).toBe(0);
  });
});
