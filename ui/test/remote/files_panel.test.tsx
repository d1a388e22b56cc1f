import { act, fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { beforeEach, describe, expect, it } from "vitest";

import { resetPreferences } from "../../src/prefs/preferences";
import { RemoteApi } from "../../src/remote/api";
import { FilesPanel } from "../../src/remote/FilesPanel";
import { installMockBridge, type MockBridge } from "../support/mockBridge";
import { renderIn, seriousViolations } from "./render";

const file = (dir: string, name: string, size = 10, is_dir = false) => ({
  name,
  path: `${dir}/${name}`,
  is_dir,
  size_bytes: is_dir ? 0 : size,
  modified_ms: 1_700_000_000_000,
});

const localListing = (path = "/home/u") => ({
  target_id: "local",
  current_path: path,
  parent_path: "/home",
  entries: [file(path, "docs", 0, true), file(path, "report.pdf", 2048)],
});
const hostListing = (path = "/srv/share") => ({
  target_id: "desk",
  current_path: path,
  parent_path: "/srv",
  entries: [file(path, "<img src=x onerror=alert(1)>.txt", 5), file(path, "notes.txt", 1 << 20)],
});

const pane = (name: string) => screen.getByRole("region", { name });
const row = (path: string) =>
  [...document.querySelectorAll<HTMLElement>("tr[data-path]")].find((r) => r.dataset.path === path)!;
const transferRow = () => document.querySelector("li[data-transfer]") as HTMLElement;

describe("the file browser", () => {
  let mock: MockBridge;
  beforeEach(() => {
    resetPreferences();
    mock = installMockBridge()
      .on("list_local_files", (a) => localListing((a.path as string) ?? "/home/u"))
      .on("list_zivara_files", (a) => hostListing((a.path as string) ?? "/srv/share"));
  });

  async function open() {
    const view = renderIn(<FilesPanel api={new RemoteApi("h1", "desk")} />);
    await waitFor(() => expect(row("/srv/share/notes.txt")).toBeTruthy());
    return view;
  }

  it("lists both sides, host names as text only", async () => {
    const view = await open();
    expect(mock.callsOf("list_local_files")).toEqual([{ path: undefined, includeHidden: true }]);
    expect(mock.callsOf("list_zivara_files")).toEqual([{ hostId: "h1", targetId: "desk", path: undefined }]);
    expect(within(pane("Host")).getByText("<img src=x onerror=alert(1)>.txt")).toBeTruthy();
    expect(view.container.querySelector("img")).toBeNull();
    expect(await seriousViolations(view.container)).toEqual([]);
  });

  it("opens a folder, goes up, and opens a typed path", async () => {
    await open();
    fireEvent.click(within(pane("This computer")).getByRole("button", { name: "docs/" }));
    await waitFor(() => expect(mock.callsOf("list_local_files").at(-1)).toEqual({ path: "/home/u/docs", includeHidden: true }));
    fireEvent.click(within(pane("This computer")).getByRole("button", { name: "Up" }));
    await waitFor(() => expect(mock.callsOf("list_local_files").at(-1)).toEqual({ path: "/home", includeHidden: true }));
    fireEvent.input(within(pane("Host")).getByLabelText("Folder"), { target: { value: "/var/log" } });
    fireEvent.click(within(pane("Host")).getByRole("button", { name: "Open" }));
    await waitFor(() => expect(mock.callsOf("list_zivara_files").at(-1)).toMatchObject({ path: "/var/log" }));
  });

  it.each([
    ["This computer", "/home/u/report.pdf", "delete_local_file", { path: "/home/u/report.pdf" }, "This deletes on this computer:"],
    ["Host", "/srv/share/notes.txt", "delete_zivara_file", { hostId: "h1", targetId: "desk", path: "/srv/share/notes.txt" }, "This deletes on the host:"],
  ])("deletes in %s only the listed path, after a confirmation showing it whole", async (side, path, command, args, where) => {
    mock.on(command, null);
    await open();
    fireEvent.click(within(row(path)).getByRole("button", { name: "Delete" }));
    const dialog = screen.getByRole("alertdialog");
    expect(within(dialog).getByText(path)).toBeTruthy();
    expect(within(dialog).getByText(where)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(mock.callsOf(command)).toEqual([]);

    fireEvent.click(within(row(path)).getByRole("button", { name: "Delete" }));
    fireEvent.keyDown(screen.getByRole("alertdialog"), { key: "Escape" });
    expect(mock.callsOf(command)).toEqual([]);

    fireEvent.click(within(row(path)).getByRole("button", { name: "Delete" }));
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Delete" }));
    expect(mock.callsOf(command)).toEqual([args]);
    expect(side).toBeTruthy();
  });

  it("pushes a local file into the host folder shown, with progress to 100 %", async () => {
    let finish: (v: unknown) => void = () => {};
    mock.on("push_local_file_to_zivara", () => new Promise((r) => (finish = r)));
    await open();
    const listed = mock.callsOf("list_zivara_files").length;
    fireEvent.click(within(row("/home/u/report.pdf")).getByRole("button", { name: "Send to host" }));
    await waitFor(() => expect(mock.callsOf("push_local_file_to_zivara")).toHaveLength(1));
    // The host's folder was read again just before, for a file the push would replace.
    expect(mock.callsOf("list_zivara_files").slice(listed)).toEqual([{ hostId: "h1", targetId: "desk", path: "/srv/share" }]);
    const [call] = mock.callsOf("push_local_file_to_zivara");
    expect(call).toEqual({
      hostId: "h1",
      targetId: "desk",
      filePath: "/home/u/report.pdf",
      destDir: "/srv/share",
      transferId: expect.any(String),
    });
    act(() => mock.emit("zivara-file-transfer-progress", { transfer_id: call.transferId, done_bytes: 1024, total_bytes: 2048 }));
    expect(within(transferRow()).getByRole("progressbar").getAttribute("value")).toBe("50");
    expect(transferRow().dataset.state).toBe("running");
    act(() => finish({ package_name: null, detail: "/srv/share/report.pdf", instant_dedup_hit: false }));
    await waitFor(() => expect(transferRow().dataset.state).toBe("done"));
    expect(within(transferRow()).getByRole("progressbar").getAttribute("value")).toBe("100");
    expect(within(transferRow()).getByText(/\/srv\/share\/report\.pdf/)).toBeTruthy();
    expect(mock.callsOf("list_zivara_files").length).toBe(listed + 2);
  });

  it("pulls a host file into the local folder shown, and lists that folder again", async () => {
    mock.on("pull_zivara_file_to_local", { package_name: null, detail: "/home/u/notes.txt", instant_dedup_hit: false });
    await open();
    const listed = mock.callsOf("list_local_files").length;
    fireEvent.click(within(row("/srv/share/notes.txt")).getByRole("button", { name: "Fetch to this computer" }));
    await waitFor(() =>
      expect(mock.callsOf("pull_zivara_file_to_local")).toEqual([
        { hostId: "h1", targetId: "desk", zivaraPath: "/srv/share/notes.txt", localDir: "/home/u", transferId: expect.any(String) },
      ]),
    );
    await waitFor(() => expect(transferRow().dataset.state).toBe("done"));
    // Read before the pull (for a file it would replace) and after it.
    expect(mock.callsOf("list_local_files").slice(listed)).toEqual([
      { path: "/home/u", includeHidden: true },
      { path: "/home/u", includeHidden: true },
    ]);
  });

  it("cancels a running transfer through the core, and shows it cancelled", async () => {
    let fail: (why: unknown) => void = () => {};
    mock.on("pull_zivara_file_to_local", () => new Promise((_, reject) => (fail = reject)));
    mock.on("cancel_zivara_file_transfer", () => {
      fail("CANCELLED: the transfer was cancelled");
      return true;
    });
    await open();
    fireEvent.click(within(row("/srv/share/notes.txt")).getByRole("button", { name: "Fetch to this computer" }));
    await waitFor(() => expect(mock.callsOf("pull_zivara_file_to_local")).toHaveLength(1));
    const id = mock.callsOf("pull_zivara_file_to_local")[0].transferId;
    fireEvent.click(within(transferRow()).getByRole("button", { name: "Cancel" }));
    expect(mock.callsOf("cancel_zivara_file_transfer")).toEqual([{ transferId: id }]);
    await waitFor(() => expect(transferRow().dataset.state).toBe("cancelled"));
  });

  it("shows why a transfer failed", async () => {
    mock.fail("push_local_file_to_zivara", "host 'h1' disconnected");
    await open();
    fireEvent.click(within(row("/home/u/report.pdf")).getByRole("button", { name: "Send to host" }));
    await waitFor(() => expect(transferRow().dataset.state).toBe("failed"));
    expect(within(transferRow()).getByText(/host 'h1' disconnected/)).toBeTruthy();
  });

  it("creates a folder by its name in the folder shown, and takes no path for a name", async () => {
    mock.on("create_zivara_dir", null);
    await open();
    const host = pane("Host");
    const name = within(host).getByLabelText("New folder name");
    const create = within(host).getByRole("button", { name: "Create" }) as HTMLButtonElement;
    fireEvent.input(name, { target: { value: "../etc" } });
    expect(create.disabled).toBe(true);
    fireEvent.input(name, { target: { value: "photos" } });
    fireEvent.click(create);
    expect(mock.callsOf("create_zivara_dir")).toEqual([{ hostId: "h1", targetId: "desk", path: "/srv/share/photos" }]);
  });

  it("hides dot names in both panes until the switch shows them", async () => {
    mock
      .on("get_ui_preferences", { prefer_official_relay_only: false })
      .on("sync_ui_preferences", (a) => ({ prefer_official_relay_only: false, show_hidden_files: a.showHiddenFiles }))
      .on("list_local_files", () => ({ ...localListing(), entries: [...localListing().entries, file("/home/u", ".bashrc")] }))
      .on("list_zivara_files", () => ({
        ...hostListing(),
        entries: [file("/srv/share", ".profile"), file("/srv/share", ".cache", 0, true)],
      }));
    renderIn(<FilesPanel api={new RemoteApi("h1", "desk")} />);
    await waitFor(() => expect(within(pane("This computer")).getByText("report.pdf")).toBeTruthy());
    const names = () => [...document.querySelectorAll<HTMLElement>("tr[data-path]")].map((r) => r.dataset.path);
    const toggle = screen.getByRole("switch", { name: "Show hidden files" }) as HTMLInputElement;
    expect(toggle.checked).toBe(false);
    expect(names()).toEqual(["/home/u/docs", "/home/u/report.pdf"]);
    // Only hidden entries there: the host's folder shows as empty.
    expect(within(pane("Host")).getByText("This folder is empty.")).toBeTruthy();
    fireEvent.click(toggle);
    expect(names()).toEqual(["/home/u/docs", "/home/u/report.pdf", "/home/u/.bashrc", "/srv/share/.profile", "/srv/share/.cache"]);
    fireEvent.click(toggle);
    expect(names()).toEqual(["/home/u/docs", "/home/u/report.pdf"]);
  });

  it("starts from the stored switch and stores the window's change", async () => {
    mock
      .on("get_ui_preferences", { prefer_official_relay_only: false, show_hidden_files: true })
      .on("sync_ui_preferences", (a) => ({ prefer_official_relay_only: false, show_hidden_files: a.showHiddenFiles }))
      .on("list_local_files", () => ({ ...localListing(), entries: [...localListing().entries, file("/home/u", ".bashrc")] }));
    renderIn(<FilesPanel api={new RemoteApi("h1", "desk")} />);
    await waitFor(() => expect(row("/home/u/.bashrc")).toBeTruthy());
    const toggle = screen.getByRole("switch", { name: "Show hidden files" }) as HTMLInputElement;
    expect(toggle.checked).toBe(true);
    fireEvent.click(toggle);
    expect(row("/home/u/.bashrc")).toBeUndefined();
    expect(mock.callsOf("sync_ui_preferences")).toEqual([{ showHiddenFiles: false }]);
  });

  describe("a transfer onto a file that is already there", () => {
    // Push report.pdf onto the host's report.pdf; pull the host's ".notes.txt."
    // saved as "notes.txt" onto this computer's notes.txt.
    it.each([
      ["push", "/home/u/report.pdf", "Send to host", "push_local_file_to_zivara", "Replace report.pdf on the host?", "/srv/share/report.pdf"],
      ["pull", "/srv/share/.notes.txt.", "Fetch to this computer", "pull_zivara_file_to_local", "Replace notes.txt on this computer?", "/home/u/notes.txt"],
    ])("a %s asks first; Cancel sends nothing, Replace sends it", async (_, path, action, command, title, target) => {
      mock
        .on("list_local_files", () => ({ ...localListing(), entries: [...localListing().entries, file("/home/u", "notes.txt")] }))
        .on("list_zivara_files", () => ({
          ...hostListing(),
          entries: [file("/srv/share", "report.pdf"), file("/srv/share", ".notes.txt.")],
        }))
        .on(command, { package_name: null, detail: target, instant_dedup_hit: false });
      renderIn(<FilesPanel api={new RemoteApi("h1", "desk")} />);
      await waitFor(() => expect(within(pane("Host")).getByText("report.pdf")).toBeTruthy());
      fireEvent.click(screen.getByRole("switch", { name: "Show hidden files" }));
      const ask = async () => {
        fireEvent.click(within(row(path)).getByRole("button", { name: action }));
        return screen.findByRole("alertdialog", { name: title });
      };
      const dialog = await ask();
      expect(within(dialog).getByText(target)).toBeTruthy();
      fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
      expect(screen.queryByRole("alertdialog")).toBeNull();
      fireEvent.keyDown(await ask(), { key: "Escape" });
      expect(screen.queryByRole("alertdialog")).toBeNull();
      expect(mock.callsOf(command)).toEqual([]);
      expect(transferRow()).toBeNull();

      fireEvent.click(within(await ask()).getByRole("button", { name: "Replace" }));
      expect(screen.queryByRole("alertdialog")).toBeNull();
      await waitFor(() => expect(mock.callsOf(command)).toHaveLength(1));
      await waitFor(() => expect(transferRow().dataset.state).toBe("done"));
    });

    it("is not asked about a folder of that name or a name that is free", async () => {
      mock
        .on("list_zivara_files", () => ({ ...hostListing(), entries: [file("/srv/share", "report.pdf", 0, true)] }))
        .on("push_local_file_to_zivara", { package_name: null, detail: "", instant_dedup_hit: false })
        .on("pull_zivara_file_to_local", { package_name: null, detail: "", instant_dedup_hit: false });
      renderIn(<FilesPanel api={new RemoteApi("h1", "desk")} />);
      await waitFor(() => expect(row("/srv/share/report.pdf")).toBeTruthy());
      fireEvent.click(within(row("/home/u/report.pdf")).getByRole("button", { name: "Send to host" }));
      await waitFor(() => expect(mock.callsOf("push_local_file_to_zivara")).toHaveLength(1));
      expect(screen.queryByRole("alertdialog")).toBeNull();
    });

    it("shows why the destination could not be read, and sends nothing", async () => {
      let fails = false;
      mock
        .on("list_zivara_files", () => (fails ? Promise.reject("unable to read /srv/share: Permission denied") : hostListing()))
        .on("push_local_file_to_zivara", { package_name: null, detail: "", instant_dedup_hit: false });
      await open();
      fails = true;
      fireEvent.click(within(row("/home/u/report.pdf")).getByRole("button", { name: "Send to host" }));
      await waitFor(() =>
        expect(within(pane("Host")).getByRole("alert").textContent).toBe("unable to read /srv/share: Permission denied"),
      );
      expect(mock.callsOf("push_local_file_to_zivara")).toEqual([]);
    });
  });

  it("shows a listing failure as the command gave it", async () => {
    mock.fail("list_zivara_files", "unable to read /nope: No such file or directory");
    renderIn(<FilesPanel api={new RemoteApi("h1", "desk")} />);
    await waitFor(() =>
      expect(within(pane("Host")).getByRole("alert").textContent).toBe("unable to read /nope: No such file or directory"),
    );
  });
});
