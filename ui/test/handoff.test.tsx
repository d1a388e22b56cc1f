import { fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";

import type { AccountSession } from "../src/api/account";
import type { ConnectedHost } from "../src/api/connection";
import type { LaunchLink } from "../src/api/launch";
import type { PackagePreview } from "../src/api/packages";
import { seriousViolations } from "./support/axe";
import type { MockBridge } from "./support/mockBridge";
import { renderPage } from "./support/render";

const host: ConnectedHost = {
  host_id: "host-1",
  host_name: "Studio",
  host_platform: "linux",
  addr: "10.0.0.5:17582",
  connected: true,
  transport_kind: "direct_p2p",
  rtt_ms: 7,
  targets: [
    { id: "display-0", name: "Display 1", status: "online", resolution: [1920, 1080], refresh_rate: 60 },
    { id: "vm-2", name: "Phone 2", status: "online", resolution: [720, 1280], refresh_rate: 30 },
  ],
};

const link: LaunchLink = {
  host: "host-1",
  target: "vm-2",
  package_name: "com.example.notes",
  orientation: null,
  standalone: false,
  title: "Notes",
  addr: "10.0.0.5:17582",
};

function preview(path: string, over: Partial<PackagePreview> = {}): PackagePreview {
  return {
    path,
    file_name: path.slice(path.lastIndexOf("/") + 1),
    size_bytes: 3 * 1024 * 1024,
    sha256: "ab".repeat(32),
    is_split_bundle: false,
    split_count: 1,
    package_name: "com.example.labels",
    app_label: "Labels",
    version_name: "1.2",
    native_abis: ["arm64-v8a", "x86_64"],
    arm64_compatible: true,
    is_game: false,
    recommended_orientation: "portrait",
    icon_data_url: null,
    ...over,
  };
}

// What the core holds for the page: a link and package paths, each taken once.
function pending(mock: MockBridge, start: { link?: LaunchLink; paths?: string[] } = {}) {
  const held = { link: start.link ?? null, paths: [...(start.paths ?? [])] };
  mock
    .on("take_pending_launch_uri", () => {
      const l = held.link;
      held.link = null;
      return l;
    })
    .on("take_pending_package_paths", () => held.paths.splice(0));
  return held;
}

function baseline(mock: MockBridge, connected: ConnectedHost[] = []) {
  mock
    .on("list_connected_hosts", connected)
    .on("list_saved_bookmarks", [])
    .on("scan_lan_hosts", [])
    .on("list_cloud_mesh_nodes", [])
    .on("open_vm_zivara_window", null)
    .on("get_account_session", { signed_in: false, device_id: "dev-1", cloud_online: false, trust_mode: "trusted", temp_idle_timeout_mins: 30 });
}

describe("a launch link handed to the program", () => {
  it("waiting since start, connects its host and opens the target it names", async () => {
    const { mock } = renderPage("", (m) => {
      baseline(m);
      pending(m, { link });
      m.on("ensure_zivara_app_ready", host);
    });
    await waitFor(() => expect(mock.callsOf("ensure_zivara_app_ready")).toEqual([{ launch: link }]));
    await waitFor(() =>
      expect(mock.callsOf("open_vm_zivara_window")).toEqual([
        { hostId: "host-1", targetId: "vm-2", title: "Studio · Phone 2", width: 720, height: 1280 },
      ]),
    );
  });

  it("from a second instance, is taken from the core when its event comes, once", async () => {
    let held: { link: LaunchLink | null } = { link: null };
    const { mock } = renderPage("", (m) => {
      baseline(m);
      held = pending(m);
      m.on("ensure_zivara_app_ready", host);
    });
    await waitFor(() => expect(mock.callsOf("take_pending_launch_uri")).toHaveLength(1));
    expect(mock.callsOf("ensure_zivara_app_ready")).toEqual([]);
    held.link = link;
    mock.emit("zivara-launch-uri", link);
    await waitFor(() => expect(mock.callsOf("open_vm_zivara_window")).toHaveLength(1));
    // The slot is empty now: the same event again opens nothing more.
    mock.emit("zivara-launch-uri", link);
    await waitFor(() => expect(mock.callsOf("take_pending_launch_uri")).toHaveLength(3));
    expect(mock.callsOf("ensure_zivara_app_ready")).toHaveLength(1);
  });

  it.each([
    ["the connect fails", (m: MockBridge) => m.fail("ensure_zivara_app_ready", "connection refused"), "Could not connect to Notes on host-1: connection refused"],
    [
      "the host lacks the target",
      (m: MockBridge) => m.on("ensure_zivara_app_ready", { ...host, targets: host.targets.slice(0, 1) }),
      "Studio does not offer the target “vm-2” that the link names.",
    ],
  ])("says so when %s", async (_what, answer, text) => {
    const { mock } = renderPage("", (m) => {
      baseline(m);
      pending(m, { link });
      answer(m);
    });
    expect((await screen.findByRole("alert")).textContent).toContain(text);
    expect(mock.callsOf("open_vm_zivara_window")).toEqual([]);
  });
});

describe("package files handed to the program", () => {
  const one = "/home/u/Downloads/labels.apk";
  const two = "/home/u/Downloads/Bundle.APKS";

  it("wait in their card, oldest first, and one is installed on the target chosen", async () => {
    let held: { paths: string[] } = { paths: [] };
    const { mock } = renderPage("", (m) => {
      baseline(m, [host]);
      held = pending(m, { paths: [one] });
      m.on("inspect_local_package", ({ path }) =>
        path === two ? preview(two, { is_split_bundle: true, split_count: 3, app_label: "Bundle", package_name: "com.example.bundle" }) : preview(one),
      );
      m.on("install_local_package_to_zivara", { package_name: "com.example.bundle", detail: "staged for PackageInstaller.Session: 1", instant_dedup_hit: false });
    });
    const card = await screen.findByRole("region", { name: "Packages to install" });
    await within(card).findByText("Labels");
    held.paths.push(two);
    mock.emit("zivara-package-opened", two);
    const item = await within(card).findByRole("listitem", { name: "Bundle" });
    expect(within(card).getAllByRole("listitem").map((li) => li.getAttribute("aria-label"))).toEqual(["Labels", "Bundle"]);
    expect(item.textContent).toContain("com.example.bundle");
    expect(item.textContent).toContain("3.0 MiB · bundle of 3 packages");
    expect(item.textContent).toContain("arm64-v8a, x86_64");
    expect(mock.callsOf("inspect_local_package")).toEqual([{ path: one }, { path: two }]);
    expect(await seriousViolations()).toEqual([]);

    const select = within(item).getByLabelText("Install on") as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(["Studio · Display 1", "Studio · Phone 2"]);
    fireEvent.change(select, { target: { value: select.options[1]!.value } });
    fireEvent.click(within(item).getByLabelText("Open the app once it is installed"));
    fireEvent.click(within(item).getByRole("button", { name: "Install" }));
    await within(item).findByText("com.example.bundle was sent and installed: staged for PackageInstaller.Session: 1");
    expect(mock.callsOf("install_local_package_to_zivara")).toEqual([
      { hostId: "host-1", targetId: "vm-2", packagePath: two, autoLaunch: false },
    ]);
    fireEvent.click(within(item).getByRole("button", { name: "Done" }));
    await waitFor(() => expect(within(card).getAllByRole("listitem")).toHaveLength(1));
  });

  it("wait for a device to be connected before they can be installed", async () => {
    let connected: ConnectedHost[] = [];
    const { mock } = renderPage("", (m) => {
      baseline(m);
      m.on("list_connected_hosts", () => connected);
      pending(m, { paths: [one] });
      m.on("inspect_local_package", preview(one));
    });
    const card = await screen.findByRole("region", { name: "Packages to install" });
    await within(card).findByText(/Connect to a device first/);
    expect((within(card).getByRole("button", { name: "Install" }) as HTMLButtonElement).disabled).toBe(true);
    connected = [host];
    await within(card).findByLabelText("Install on", {}, { timeout: 5_000 });
    expect((within(card).getByRole("button", { name: "Install" }) as HTMLButtonElement).disabled).toBe(false);
    expect(mock.callsOf("install_local_package_to_zivara")).toEqual([]);
  });

  it("show the reader's error for a file that is no package, and can be set aside", async () => {
    renderPage("", (m) => {
      baseline(m, [host]);
      pending(m, { paths: ["/tmp/notes.apk"] });
      m.fail("inspect_local_package", "invalid ZIP/APK archive: end of central directory not found");
    });
    const card = await screen.findByRole("region", { name: "Packages to install" });
    expect((await within(card).findByRole("alert")).textContent).toBe("invalid ZIP/APK archive: end of central directory not found");
    expect(within(card).queryByRole("button", { name: "Install" })).toBeNull();
    fireEvent.click(within(card).getByRole("button", { name: "Set aside" }));
    await waitFor(() => expect(screen.queryByRole("region", { name: "Packages to install" })).toBeNull());
  });

  it("show the host's refusal of an install and keep the package", async () => {
    const { mock } = renderPage("", (m) => {
      baseline(m, [host]);
      pending(m, { paths: [one] });
      m.on("inspect_local_package", preview(one));
      m.fail("install_local_package_to_zivara", "host error: package install failed: INSTALL_FAILED_NO_MATCHING_ABIS");
    });
    const card = await screen.findByRole("region", { name: "Packages to install" });
    fireEvent.click(await within(card).findByRole("button", { name: "Install" }));
    expect((await within(card).findByRole("alert")).textContent).toBe("host error: package install failed: INSTALL_FAILED_NO_MATCHING_ABIS");
    expect(mock.callsOf("install_local_package_to_zivara")).toEqual([
      { hostId: "host-1", targetId: "display-0", packagePath: one, autoLaunch: true },
    ]);
    expect(within(card).getByRole("button", { name: "Set aside" })).toBeTruthy();
  });
});

describe("the account's profile from the cloud", () => {
  const signedIn: AccountSession = {
    signed_in: true,
    email: "user@example.test",
    display_name: "Old Name",
    cloud_url: "https://cloud.example.test",
    device_id: "dev-1",
    lease: null,
    cloud_online: true,
    trust_mode: "trusted",
    temp_idle_timeout_mins: 30,
  };

  async function openAccount(setup: (m: MockBridge) => void) {
    const page = renderPage("", (m) => {
      baseline(m);
      pending(m);
      setup(m);
    });
    fireEvent.click(await screen.findByRole("button", { name: "Account" }));
    await screen.findByRole("heading", { level: 2, name: "Account" });
    return page;
  }

  it("is asked for when the account opens, and its name shown; Refresh profile asks again", async () => {
    let stored = signedIn;
    const { mock } = await openAccount((m) =>
      m.on("get_account_session", () => stored).on("refresh_cloud_policy", () => (stored = { ...signedIn, display_name: "New Name" })),
    );
    const details = await screen.findByRole("region", { name: "Account details" });
    await within(details).findByText("New Name");
    expect(mock.callsOf("refresh_cloud_policy")).toEqual([{}]);
    expect(screen.getByRole("status").textContent).toBe("Profile and lease refreshed.");
    fireEvent.click(screen.getByRole("button", { name: "Refresh profile" }));
    await waitFor(() => expect(mock.callsOf("refresh_cloud_policy")).toHaveLength(2));
  });

  it("shows the cloud's refusal as it stands and keeps the account", async () => {
    await openAccount((m) =>
      m.on("get_account_session", signedIn).fail("refresh_cloud_policy", 'cloud policy refresh rejected (401 Unauthorized): {"error":"expired"}'),
    );
    const section = await screen.findByRole("region", { name: "Profile from the cloud" });
    expect((await within(section).findByRole("alert")).textContent).toBe('cloud policy refresh rejected (401 Unauthorized): {"error":"expired"}');
    expect(screen.getByText("Old Name")).toBeTruthy();
  });

  it("is not asked for by a local account", async () => {
    const { mock } = await openAccount((m) => m.on("get_account_session", { ...signedIn, cloud_url: null }));
    await screen.findByText("Old Name");
    expect(screen.queryByRole("region", { name: "Profile from the cloud" })).toBeNull();
    expect(mock.callsOf("refresh_cloud_policy")).toEqual([]);
  });
});
