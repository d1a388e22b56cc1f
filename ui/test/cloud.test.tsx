// The cloud views over the mocked bridge: the commands they call with their
// exact arguments, the command's error texts as they stand, and axe on each.
import { fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";

import type { AccountSession } from "../src/api/account";
import type { ClientAnnouncementItem, MeshNodeSummary, PublicChangelogEntry } from "../src/api/cloud";
import type { ConnectedHost } from "../src/api/connection";
import { forgetFeedbackTickets } from "../src/views/cloud/FeedbackDialog";
import { seriousViolations } from "./remote/render";
import type { MockBridge } from "./support/mockBridge";
import { renderPage } from "./support/render";

function node(id: string, name: string, extra: Partial<MeshNodeSummary> = {}): MeshNodeSummary {
  return {
    device_id: id,
    user_id: "user-1",
    display_name: name,
    os_platform: "linux",
    node_kind: "linux_desktop",
    public_key_hex: "cd".repeat(32),
    online: true,
    wrp_port: 17582,
    lan_addrs: ["192.168.1.7:17582"],
    wan_addrs: [],
    requires_pin: false,
    targets: [],
    last_seen_ms: 1_700_000_000_000,
    ...extra,
  };
}

const host: ConnectedHost = {
  host_id: "node-b",
  host_name: "Bench",
  host_platform: "linux",
  addr: "192.168.1.7:17582",
  connected: true,
  transport_kind: "direct_p2p",
  rtt_ms: 3,
  targets: [{ id: "display-0", name: "Display 1", status: "online", resolution: [1280, 800], refresh_rate: 60 }],
};

const signedOut: AccountSession = { signed_in: false, device_id: "", cloud_online: false, trust_mode: "trusted", temp_idle_timeout_mins: 30 };
const signedIn: AccountSession = {
  signed_in: true,
  email: "user@example.test",
  display_name: "Fixture User",
  cloud_url: "http://127.0.0.1:9",
  device_id: "dev-1",
  lease: null,
  cloud_online: true,
  trust_mode: "trusted",
  temp_idle_timeout_mins: 30,
};

function mainBaseline(m: MockBridge, session: AccountSession = signedIn) {
  m.on("list_connected_hosts", [])
    .on("list_saved_bookmarks", [])
    .on("open_vm_zivara_window", null)
    .on("get_account_session", session)
    .on("refresh_cloud_policy", session)
    .on("list_control_oauth_providers", []);
}

function devicesCard() {
  return screen.getByRole("region", { name: "Your cloud devices" });
}

describe("the cloud's device list", () => {
  it("shows the devices in the cloud's order and connects to one with its record whole", async () => {
    const listed = [
      node("node-b", "Bench", { requires_pin: true }),
      node("node-a", "Attic", { online: false, os_platform: "windows" }),
      node("node-a", "Attic again"),
    ];
    const { mock } = renderPage("", (m) => {
      mainBaseline(m);
      m.on("list_cloud_mesh_nodes", listed).on("smart_connect_mesh_node", host);
    });
    await screen.findByText("Bench");
    const rows = within(devicesCard()).getAllByRole("listitem");
    expect(rows.map((r) => r.querySelector("strong")?.textContent)).toEqual(["Bench", "Attic", "Attic again"]);
    expect(rows[0]!.textContent).toContain("Online · linux · PIN required");
    expect(rows[1]!.textContent).toContain("Offline · windows");
    expect(mock.callsOf("list_cloud_mesh_nodes")).toEqual([{}]);

    fireEvent.click(screen.getByRole("button", { name: "Connect to Bench" }));
    await waitFor(() =>
      expect(mock.callsOf("smart_connect_mesh_node")).toEqual([{ node: listed[0], securityPin: null, preferredOfficialNodeId: null }]),
    );
    // The connect flow of the main window: the fresh host's first target opens.
    await waitFor(() =>
      expect(mock.callsOf("open_vm_zivara_window")).toEqual([
        { hostId: "node-b", targetId: "display-0", title: "Bench · Display 1", width: 1280, height: 800 },
      ]),
    );
  });

  it("shows the listing's error text, and lists again on Refresh", async () => {
    let answer: () => unknown = () => Promise.reject('list mesh nodes rejected (401 Unauthorized): {"error":"unauthorized"}');
    const { mock } = renderPage("", (m) => {
      mainBaseline(m);
      m.on("list_cloud_mesh_nodes", () => answer());
    });
    const alert = await within(await screen.findByRole("region", { name: "Your cloud devices" })).findByRole("alert");
    expect(alert.textContent).toBe('list mesh nodes rejected (401 Unauthorized): {"error":"unauthorized"}');
    answer = () => [];
    fireEvent.click(within(devicesCard()).getByRole("button", { name: "Refresh" }));
    await within(devicesCard()).findByText(/No device is listed/);
    expect(within(devicesCard()).queryByRole("alert")).toBeNull();
    expect(mock.callsOf("list_cloud_mesh_nodes")).toHaveLength(2);
  });

  it("lists once the account is known, and again when it signs in", async () => {
    let listed: MeshNodeSummary[] = [];
    const { mock } = renderPage("", (m) => {
      mainBaseline(m, signedOut);
      m.on("list_cloud_mesh_nodes", () => listed);
    });
    await screen.findByText(/No device is listed/);
    expect(mock.callsOf("list_cloud_mesh_nodes")).toHaveLength(1);
    listed = [node("node-b", "Bench")];
    mock.emit("account-profile-updated", signedIn);
    await screen.findByText("Bench");
    expect(mock.callsOf("list_cloud_mesh_nodes")).toHaveLength(2);
  });

  it("steers smart connect's official relay to the preferred node", async () => {
    const listed = [node("node-b", "Bench")];
    const { mock } = renderPage(
      "",
      (m) => {
        mainBaseline(m);
        m.on("list_cloud_mesh_nodes", listed).on("smart_connect_mesh_node", host);
      },
      { preferred_official_node_id: "n-fra" },
    );
    fireEvent.click(await screen.findByRole("button", { name: "Connect to Bench" }));
    await waitFor(() =>
      expect(mock.callsOf("smart_connect_mesh_node")).toEqual([{ node: listed[0], securityPin: null, preferredOfficialNodeId: "n-fra" }]),
    );
  });

  it("shows why smart connect failed", async () => {
    renderPage("", (m) => {
      mainBaseline(m);
      m.on("list_cloud_mesh_nodes", [node("node-b", "Bench")]).fail("smart_connect_mesh_node", "relay unavailable");
    });
    fireEvent.click(await screen.findByRole("button", { name: "Connect to Bench" }));
    expect((await screen.findByText(/Could not connect to Bench/)).textContent).toContain("relay unavailable");
  });
});

function announcement(extra: Partial<ClientAnnouncementItem>): ClientAnnouncementItem {
  return {
    id: "a1",
    slug: "a1",
    kind: "notice",
    product_scope: "wevi-remote",
    title_zh: "",
    title_en: "",
    summary_zh: "",
    summary_en: "",
    body_text_zh: "",
    body_text_en: "",
    body_html_zh: "",
    body_html_en: "",
    poster_image_url: "",
    target_url: "",
    canonical_web_url: "",
    popup_on_launch: false,
    pinned: false,
    published_at_ms: 0,
    published_date: "",
    ...extra,
  };
}

const changelog: PublicChangelogEntry = {
  version: "v0.2.0",
  date: "2026-12-01",
  product: "wevi-remote",
  title_zh: "十二月更新",
  title_en: "The December update",
  items_zh: ["更快的连接"],
  items_en: ["Faster connects", "Fewer prompts"],
};

describe("a cloud device through an official relay", () => {
  const nodes = [
    { node_id: "n-sg", display_name: "Singapore 1", region: "ap-southeast", ws_url: "wss://sg1", node_pubkey_hex: "", issued_at_ms: 0, expires_at_ms: 0, signature_hex: "" },
    { node_id: "n-fra", display_name: "Frankfurt 1", region: "eu-central", ws_url: "wss://fra1", node_pubkey_hex: "", issued_at_ms: 0, expires_at_ms: 0, signature_hex: "" },
  ];
  const relayed: ConnectedHost = { ...host, addr: "relay://node-b", transport_kind: "official_relay" };

  async function openRelayDialog(preferred?: string) {
    const page = renderPage(
      "",
      (m) => {
        mainBaseline(m);
        m.on("list_cloud_mesh_nodes", [node("node-b", "Bench", { requires_pin: true })])
          .on("list_official_relay_nodes", nodes)
          .on("connect_cloud_relay_node", relayed)
          .on("sync_ui_preferences", (a) => ({ prefer_official_relay_only: false, preferred_official_node_id: a.preferredOfficialNodeId || null }));
      },
      preferred ? { preferred_official_node_id: preferred } : {},
    );
    fireEvent.click(await screen.findByRole("button", { name: "Connect to Bench through an official relay" }));
    const dialog = await screen.findByRole("dialog", { name: "Connect to Bench through an official relay" });
    await within(dialog).findByLabelText(/Frankfurt 1/);
    return { ...page, dialog };
  }

  it("comes with the preferred node chosen, connects through the one picked and keeps it as preferred", async () => {
    const { mock, dialog } = await openRelayDialog("n-fra");
    const group = within(dialog).getByRole("group", { name: "Relay node" });
    expect((within(group).getByLabelText("Frankfurt 1 · eu-central") as HTMLInputElement).checked).toBe(true);
    fireEvent.click(within(group).getByLabelText("Singapore 1 · ap-southeast"));
    fireEvent.click(within(dialog).getByRole("button", { name: "Connect" }));
    await waitFor(() =>
      expect(mock.callsOf("connect_cloud_relay_node")).toEqual([
        { targetDeviceId: "node-b", securityPin: null, preferredOfficialNodeId: "n-sg" },
      ]),
    );
    expect(mock.callsOf("sync_ui_preferences")).toEqual([{ preferredOfficialNodeId: "n-sg" }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    // The connect flow of the main window: the fresh host's first target opens.
    await waitFor(() => expect(mock.callsOf("open_vm_zivara_window")).toHaveLength(1));
    expect(mock.callsOf("smart_connect_mesh_node")).toEqual([]);
  });

  it.each([
    ["the cloud's choice forgets the preferred node", "n-fra", "Let the cloud choose", true, null, [{ preferredOfficialNodeId: "" }]],
    ["a preferred node the cloud no longer lists is not asked for", "n-gone", null, true, null, [{ preferredOfficialNodeId: "" }]],
    ["a choice for this connect only leaves the preference alone", "n-fra", "Singapore 1 · ap-southeast", false, "n-sg", []],
  ])("%s", async (_what, preferred, pick, keep, asked, synced) => {
    const { mock, dialog } = await openRelayDialog(preferred);
    if (pick) fireEvent.click(within(dialog).getByLabelText(pick));
    if (!keep) fireEvent.click(within(dialog).getByLabelText("Prefer this choice next time"));
    fireEvent.click(within(dialog).getByRole("button", { name: "Connect" }));
    await waitFor(() =>
      expect(mock.callsOf("connect_cloud_relay_node")).toEqual([
        { targetDeviceId: "node-b", securityPin: null, preferredOfficialNodeId: asked },
      ]),
    );
    expect(mock.callsOf("sync_ui_preferences")).toEqual(synced);
  });

  it("shows the cloud's refusal in the connect flow, and Cancel connects nothing", async () => {
    const { mock, dialog } = await openRelayDialog();
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(mock.callsOf("connect_cloud_relay_node")).toEqual([]);
    mock.fail("connect_cloud_relay_node", "target_offline_signaling: the device is offline");
    fireEvent.click(screen.getByRole("button", { name: "Connect to Bench through an official relay" }));
    const again = await screen.findByRole("dialog");
    await within(again).findByLabelText(/Frankfurt 1/);
    fireEvent.click(within(again).getByRole("button", { name: "Connect" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Could not connect to Bench: target_offline_signaling: the device is offline",
    );
  });
});

describe("news and changes", () => {
  const items = [
    announcement({ id: "a1", title_en: "Maintenance", title_zh: "维护", summary_en: "Saturday night", target_url: "https://example.test/m" }),
    announcement({
      id: "a2",
      slug: "only-zh",
      title_zh: "新功能",
      pinned: true,
      body_text_zh: "正文",
      body_html_zh: '<img src=x onerror="alert(1)">',
      target_url: "javascript:alert(1)",
    }),
  ];

  it("asks for both only when opened, and shows them in the UI's language with the other as fallback", async () => {
    const { mock } = renderPage("", (m) => {
      mainBaseline(m);
      m.on("list_cloud_mesh_nodes", [])
        .on("fetch_official_announcements", items)
        .on("fetch_app_changelogs", [changelog])
        .on("open_external_url", null);
    });
    await screen.findByText(/No device is listed/);
    expect(mock.callsOf("fetch_official_announcements")).toEqual([]);
    expect(mock.callsOf("fetch_app_changelogs")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "News" }));
    const dialog = await screen.findByRole("dialog", { name: "News and changes" });
    await within(dialog).findByText("Maintenance");
    expect(mock.callsOf("fetch_official_announcements")).toEqual([{}]);
    expect(mock.callsOf("fetch_app_changelogs")).toEqual([{}]);
    const shown = within(dialog).getAllByRole("listitem").map((li) => li.textContent);
    expect(shown[0]).toContain("Saturday night");
    // The English title is empty: the Chinese one stands in; the HTML body is never shown.
    expect(shown[1]).toContain("新功能Pinned");
    expect(shown[1]).toContain("正文");
    expect(dialog.querySelector("img")).toBeNull();
    expect(within(dialog).getByText("Version 0.2.0")).toBeTruthy();
    expect(within(dialog).getByText("Fewer prompts")).toBeTruthy();
    // Only a web address is offered as a link.
    expect(within(dialog).queryByRole("button", { name: "Open in the browser: 新功能" })).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Open in the browser: Maintenance" }));
    await waitFor(() => expect(mock.callsOf("open_external_url")).toEqual([{ url: "https://example.test/m" }]));
    fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("in Chinese, and each part shows its own error text", async () => {
    renderPage(
      "",
      (m) => {
        mainBaseline(m);
        m.on("list_cloud_mesh_nodes", [])
          .fail("fetch_official_announcements", "官方公告服务状态 404 Not Found")
          .on("fetch_app_changelogs", [changelog]);
      },
      { language: "zh-CN" },
    );
    fireEvent.click(await screen.findByRole("button", { name: "公告" }));
    const dialog = await screen.findByRole("dialog", { name: "公告与更新" });
    expect((await within(dialog).findByRole("alert")).textContent).toBe("官方公告服务状态 404 Not Found");
    expect(await within(dialog).findByText("十二月更新")).toBeTruthy();
    expect(within(dialog).getByText("更快的连接")).toBeTruthy();
    expect(within(dialog).queryByText("Faster connects")).toBeNull();
  });
});

const LOG_BOX = "Diagnostic log (its newest lines; home folder, IP addresses and keys masked)";
const PICTURES = "Pictures (PNG, JPEG or WebP, at most 3; or paste one into the description)";

describe("feedback", () => {
  afterEach(forgetFeedbackTickets);

  async function openFeedback(setup: (m: MockBridge) => void) {
    const page = renderPage("", (m) => {
      mainBaseline(m);
      m.on("list_cloud_mesh_nodes", [])
        .on("get_build_flavor_info", { app_version: "0.1.8", os_platform: "linux" })
        .on("get_diagnostic_log_snapshot", { log_text: "[WARN] net.env: no IPv6 route\n", total_lines: 1, warn_error_count: 1, log_file_path: "~/wevi-diag.log" });
      setup(m);
    });
    fireEvent.click(await screen.findByRole("button", { name: "Feedback" }));
    return { ...page, dialog: await screen.findByRole("dialog", { name: "Send feedback" }) };
  }

  it("sends nothing without a description", async () => {
    const { mock, dialog } = await openFeedback(() => {});
    fireEvent.input(within(dialog).getByLabelText("Title"), { target: { value: "Only a title" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Send" }));
    expect((await within(dialog).findByRole("alert")).textContent).toBe("Describe it in a few words first.");
    expect(mock.callsOf("submit_app_feedback")).toEqual([]);
  });

  it("sends the record the form assembled, keeps the ticket and looks its status up", async () => {
    const { mock, dialog } = await openFeedback((m) =>
      m
        .on("submit_app_feedback", { feedback_id: "fb-1", lookup_token: "lt-secret", created_at_ms: 5 })
        .on("lookup_app_feedback_tickets", [
          {
            feedback_id: "fb-1",
            product: "wevi-remote",
            category: "suggestion",
            description_excerpt: "Dark mode…",
            status: "replied",
            screenshot_count: 0,
            created_at_ms: 5,
            replies: [{ reply_id: "r1", responder_name: "Support", body_text: "Planned.", created_at_ms: 6 }],
          },
        ]),
    );
    fireEvent.change(within(dialog).getByLabelText("Kind"), { target: { value: "suggestion" } });
    fireEvent.input(within(dialog).getByLabelText("Title"), { target: { value: " Darker " } });
    fireEvent.input(within(dialog).getByLabelText("What happened, or what would you like?"), { target: { value: "Dark mode please\n" } });
    fireEvent.input(within(dialog).getByLabelText("E-mail for a reply (optional)"), { target: { value: " me@example.test " } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Send" }));
    await within(dialog).findByText("Thank you. Your feedback was filed as fb-1.");
    const [sent] = mock.callsOf("submit_app_feedback");
    expect(sent).toEqual({
      payload: {
        product: "wevi-remote",
        category: "suggestion",
        title: "Darker",
        description: "Dark mode please\n",
        app_version: "0.1.8",
        system_info: expect.objectContaining({ os_platform: "linux", os_version: "" }),
        contact_email: "me@example.test",
        screenshots: [],
        diagnostic_log: "[WARN] net.env: no IPv6 route\n",
        consented_fields: ["system_info", "diagnostic_log", "contact_email"],
      },
    });
    expect(mock.callsOf("get_diagnostic_log_snapshot")).toEqual([{ maxLines: 250, warnOnly: false }]);
    // The token is kept for the lookup and never shown.
    expect(document.body.textContent).not.toContain("lt-secret");
    fireEvent.click(within(dialog).getByRole("button", { name: "Check status" }));
    await within(dialog).findByText("fb-1 · Answered");
    expect(mock.callsOf("lookup_app_feedback_tickets")).toEqual([{ tickets: [{ feedback_id: "fb-1", lookup_token: "lt-secret" }] }]);
    expect(within(dialog).getByText(/Support replied: Planned\./)).toBeTruthy();
  });

  it("leaves out what was not consented to, and shows the cloud's error text", async () => {
    const { mock, dialog } = await openFeedback((m) => m.fail("submit_app_feedback", "submit feedback failed: error sending request"));
    fireEvent.input(within(dialog).getByLabelText("What happened, or what would you like?"), { target: { value: "It froze" } });
    fireEvent.click(within(dialog).getByLabelText("System summary (platform, version, screen)"));
    fireEvent.click(within(dialog).getByLabelText(LOG_BOX));
    fireEvent.click(within(dialog).getByRole("button", { name: "Send" }));
    expect((await within(dialog).findByRole("alert")).textContent).toBe("submit feedback failed: error sending request");
    expect(mock.callsOf("get_diagnostic_log_snapshot")).toEqual([]);
    expect(mock.callsOf("submit_app_feedback")).toEqual([
      {
        payload: {
          product: "wevi-remote",
          category: "bug",
          title: "",
          description: "It froze",
          app_version: "0.1.8",
          screenshots: [],
          consented_fields: [],
        },
      },
    ]);
    // What was typed stays for another try.
    expect((within(dialog).getByLabelText("What happened, or what would you like?") as HTMLTextAreaElement).value).toBe("It froze");
  });

  // A picture file as the picker or the clipboard hands it over.
  function picture(name: string, type: string, bytes: number | string): File {
    return new File([typeof bytes === "string" ? bytes : new Uint8Array(bytes)], name, { type });
  }

  function pick(dialog: HTMLElement, files: File[]) {
    const input = within(dialog).getByLabelText(PICTURES) as HTMLInputElement;
    Object.defineProperty(input, "files", { value: files, configurable: true });
    fireEvent.change(input);
  }

  it("attaches picked and pasted pictures as data URLs, refuses what is too large or too many, and consents to them", async () => {
    const { mock, dialog } = await openFeedback((m) =>
      m.on("submit_app_feedback", { feedback_id: "fb-2", lookup_token: "lt-2", created_at_ms: 7 }),
    );
    const input = within(dialog).getByLabelText(PICTURES) as HTMLInputElement;
    expect(input.accept).toBe("image/png,image/jpeg,image/webp");
    pick(dialog, [picture("first.png", "image/png", "PNG1"), picture("huge.jpg", "image/jpeg", 5 * 1024 * 1024 + 1)]);
    expect((await within(dialog).findByRole("alert")).textContent).toBe(
      "huge.jpg is larger than 5 MiB and was not attached. Attach a smaller picture.",
    );
    // A picture exactly 5 MiB large is taken.
    pick(dialog, [picture("edge.webp", "image/webp", 5 * 1024 * 1024)]);
    await within(dialog).findByRole("button", { name: "Remove edge.webp" });
    // Pasted into the description: no name and no type of its own.
    const pasted = new File(["GIF89a"], "", { type: "" });
    const description = within(dialog).getByLabelText("What happened, or what would you like?");
    fireEvent.paste(description, {
      clipboardData: {
        items: [
          { kind: "string", type: "text/plain", getAsFile: () => null },
          { kind: "file", type: "image/gif", getAsFile: () => pasted },
        ],
      },
    });
    await within(dialog).findByRole("button", { name: "Remove screenshot_3.png" });
    // Three held: the picker is off.
    await waitFor(() => expect(input.disabled).toBe(true));
    // Removing one makes room again; a fourth picked at once is refused.
    fireEvent.click(within(dialog).getByRole("button", { name: "Remove edge.webp" }));
    await waitFor(() => expect(input.disabled).toBe(false));
    pick(dialog, [picture("third.jpg", "image/jpeg", "JPG3"), picture("fourth.png", "image/png", "PNG4")]);
    expect((await within(dialog).findByRole("alert")).textContent).toBe(
      "At most 3 pictures can be attached. Remove one to attach another.",
    );
    const attached = within(dialog).getByRole("list", { name: "Attached pictures" });
    expect(within(attached).getAllByRole("listitem").map((li) => li.querySelector("span")?.textContent)).toEqual([
      "first.png",
      "screenshot_3.png",
      "third.jpg",
    ]);

    fireEvent.input(description, { target: { value: "The picture shows it" } });
    fireEvent.click(within(dialog).getByLabelText(LOG_BOX));
    fireEvent.click(within(dialog).getByRole("button", { name: "Send" }));
    await within(dialog).findByText("Thank you. Your feedback was filed as fb-2.");
    const [sent] = mock.callsOf("submit_app_feedback") as { payload: Record<string, unknown> }[];
    expect(sent!.payload.screenshots).toEqual([
      { file_name: "first.png", content_type: "image/png", data_base64: `data:image/png;base64,${btoa("PNG1")}` },
      { file_name: "screenshot_3.png", content_type: "image/png", data_base64: expect.stringMatching(/^data:.*;base64,R0lGODlh$/) },
      { file_name: "third.jpg", content_type: "image/jpeg", data_base64: `data:image/jpeg;base64,${btoa("JPG3")}` },
    ]);
    expect(sent!.payload.consented_fields).toEqual(["system_info", "screenshots"]);
    expect(sent!.payload).not.toHaveProperty("diagnostic_log");
    // Filed: the pictures are gone from the form.
    expect(within(dialog).queryByRole("list", { name: "Attached pictures" })).toBeNull();
  });

  it("sends the log only when it holds something, and ticks its box again for a report of something broken", async () => {
    const { mock, dialog } = await openFeedback((m) =>
      m
        .on("get_diagnostic_log_snapshot", { log_text: "  \n", total_lines: 0, warn_error_count: 0, log_file_path: "" })
        .on("submit_app_feedback", { feedback_id: "fb-3", lookup_token: "lt-3", created_at_ms: 8 }),
    );
    const box = within(dialog).getByLabelText(LOG_BOX) as HTMLInputElement;
    expect(box.checked).toBe(true);
    fireEvent.change(within(dialog).getByLabelText("Kind"), { target: { value: "suggestion" } });
    fireEvent.click(box);
    expect(box.checked).toBe(false);
    fireEvent.change(within(dialog).getByLabelText("Kind"), { target: { value: "bug" } });
    expect(box.checked).toBe(true);
    fireEvent.input(within(dialog).getByLabelText("What happened, or what would you like?"), { target: { value: "Blank log" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Send" }));
    await within(dialog).findByText("Thank you. Your feedback was filed as fb-3.");
    const [sent] = mock.callsOf("submit_app_feedback") as { payload: Record<string, unknown> }[];
    expect(mock.callsOf("get_diagnostic_log_snapshot")).toHaveLength(1);
    expect(sent!.payload).not.toHaveProperty("diagnostic_log");
    expect(sent!.payload.consented_fields).toEqual(["system_info"]);
  });
});

function type(label: string, value: string) {
  fireEvent.input(screen.getByLabelText(label), { target: { value } });
}

// The main window's account screen, signed in or out.
async function openAccount(session: AccountSession, setup: (m: MockBridge) => void = () => {}, language?: "zh-CN") {
  const page = renderPage(
    "",
    (m) => {
      mainBaseline(m, session);
      m.on("list_cloud_mesh_nodes", []);
      setup(m);
    },
    language ? { language } : undefined,
  );
  fireEvent.click(await screen.findByRole("button", { name: language ? "账户" : "Account" }));
  await screen.findByRole("heading", { level: 2 });
  return page;
}

describe("password change", () => {
  it("is offered only for a cloud account", async () => {
    await openAccount({ ...signedIn, cloud_url: null, email: null });
    await screen.findByRole("button", { name: "Sign out" });
    expect(screen.queryByRole("heading", { name: "Change password" })).toBeNull();
    expect(screen.queryByRole("heading", { name: "Delete account" })).toBeNull();
  });

  it.each([
    ["five characters", "abcde", "abcde", "The new password needs at least 6 characters."],
    ["two different entries", "secret-1", "secret-2", "The two new passwords differ."],
  ])("refuses %s before any call", async (_what, next, repeat, text) => {
    const { mock } = await openAccount(signedIn);
    type("Current password", "old-pass");
    type("New password", next);
    type("New password again", repeat);
    fireEvent.click(screen.getByRole("button", { name: "Change password" }));
    expect((await screen.findByRole("alert")).textContent).toBe(text);
    expect(mock.callsOf("change_cloud_password")).toEqual([]);
  });

  it.each([
    ["six CJK characters", "密码密码密码"],
    ["five letters and a blank, counted as given", "abcde "],
  ])("sends %s, then empties the fields", async (_what, next) => {
    const { mock } = await openAccount(signedIn, (m) => m.on("change_cloud_password", null));
    type("Current password", " old ");
    type("New password", next);
    type("New password again", next);
    fireEvent.click(screen.getByRole("button", { name: "Change password" }));
    await screen.findByText("Your password was changed.");
    expect(mock.callsOf("change_cloud_password")).toEqual([{ currentPassword: " old ", newPassword: next }]);
    for (const label of ["Current password", "New password", "New password again"])
      expect((screen.getByLabelText(label) as HTMLInputElement).value).toBe("");
  });

  it("shows the cloud's refusal as it stands", async () => {
    await openAccount(signedIn, (m) => m.fail("change_cloud_password", "current password is incorrect"));
    type("Current password", "wrong");
    type("New password", "secret-1");
    type("New password again", "secret-1");
    fireEvent.click(screen.getByRole("button", { name: "Change password" }));
    expect((await screen.findByRole("alert")).textContent).toBe("current password is incorrect");
  });
});

describe("password reset, from the sign-in screen", () => {
  async function openReset(setup: (m: MockBridge) => void, language?: "zh-CN") {
    const page = await openAccount(signedOut, setup, language);
    fireEvent.click(screen.getByLabelText(language ? "忘记密码" : "Forgot password"));
    return page;
  }

  it("asks for a code in the UI's language on the server named there, then sets the new password with it", async () => {
    const { mock } = await openReset((m) => m.on("request_cloud_password_reset", 60).on("confirm_cloud_password_reset", null), "zh-CN");
    const server = screen.getByRole("textbox", { name: /服务器/ });
    fireEvent.change(server, { target: { value: "http://127.0.0.1:9" } });
    type("账户邮箱", " me@example.test ");
    fireEvent.click(screen.getByRole("button", { name: "发送验证码到邮箱" }));
    await screen.findByText("验证码已发送至 me@example.test。60 秒后可再次获取。");
    expect(mock.callsOf("request_cloud_password_reset")).toEqual([
      { email: "me@example.test", locale: "zh-CN", cloudUrl: "http://127.0.0.1:9" },
    ]);
    type("邮件中的验证码", " 123456 ");
    // Trimmed, five characters are too few here.
    type("新密码", "  abcde  ");
    type("再次输入新密码", "  abcde  ");
    fireEvent.click(screen.getByRole("button", { name: "设置新密码" }));
    expect((await screen.findByRole("alert")).textContent).toBe("新密码至少需要 6 个字符。");
    expect(mock.callsOf("confirm_cloud_password_reset")).toEqual([]);
    type("新密码", " abcdef ");
    type("再次输入新密码", " abcdef ");
    fireEvent.click(screen.getByRole("button", { name: "设置新密码" }));
    await screen.findByText("密码已重置，请使用新密码登录。");
    expect(mock.callsOf("confirm_cloud_password_reset")).toEqual([
      { email: "me@example.test", code: " 123456 ", newPassword: " abcdef ", cloudUrl: "http://127.0.0.1:9" },
    ]);
  });

  it("without a server names none, and shows the cloud's error text", async () => {
    const { mock } = await openReset((m) => m.fail("request_cloud_password_reset", "invalid password reset response: EOF"));
    type("E-mail address of the account", "me@example.test");
    fireEvent.click(screen.getByRole("button", { name: "Mail me a code" }));
    expect((await screen.findByRole("alert")).textContent).toBe("invalid password reset response: EOF");
    expect(mock.callsOf("request_cloud_password_reset")).toEqual([{ email: "me@example.test", locale: "en-US", cloudUrl: null }]);
    expect(screen.queryByLabelText("Code from the mail")).toBeNull();
  });
});

describe("account deletion", () => {
  it("asks for confirmation; cancelling sends nothing", async () => {
    const { mock } = await openAccount(signedIn);
    type("Password of the account", "pw");
    fireEvent.click(screen.getByRole("button", { name: "Delete account…" }));
    const dialog = await screen.findByRole("dialog", { name: "Delete this account for good?" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(mock.callsOf("delete_cloud_account")).toEqual([]);
  });

  it("sends the password once confirmed, and the account screen turns to the sign-in", async () => {
    const { mock } = await openAccount(signedIn, (m) => m.on("delete_cloud_account", signedOut));
    type("Password of the account", " pw ");
    fireEvent.click(screen.getByRole("button", { name: "Delete account…" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Delete for good" }));
    await waitFor(() => expect(mock.callsOf("delete_cloud_account")).toEqual([{ password: " pw " }]));
    await screen.findByLabelText("Forgot password");
    expect(screen.queryByRole("heading", { name: "Delete account" })).toBeNull();
  });

  it("shows the cloud's refusal and stays signed in", async () => {
    await openAccount(signedIn, (m) => m.fail("delete_cloud_account", "wrong password"));
    type("Password of the account", "bad");
    fireEvent.click(screen.getByRole("button", { name: "Delete account…" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Delete for good" }));
    expect((await screen.findByRole("alert")).textContent).toBe("wrong password");
    expect(screen.getByRole("button", { name: "Sign out" })).toBeTruthy();
    expect((screen.getByLabelText("Password of the account") as HTMLInputElement).value).toBe("");
  });
});

describe("accessibility of the cloud views", () => {
  it("the device list", async () => {
    renderPage("", (m) => {
      mainBaseline(m);
      m.on("list_cloud_mesh_nodes", [node("n1", "Bench", { requires_pin: true }), node("n2", "Attic", { online: false })]);
    });
    await screen.findByText("Attic");
    expect(await seriousViolations(document.body)).toEqual([]);
  });

  it.each([
    ["News", "News and changes", "Maintenance"],
    ["Feedback", "Send feedback", "Include"],
  ])("the %s dialog", async (button, title, marker) => {
    renderPage("", (m) => {
      mainBaseline(m);
      m.on("list_cloud_mesh_nodes", [])
        .on("fetch_official_announcements", [announcement({ title_en: "Maintenance", pinned: true, target_url: "https://example.test" })])
        .on("fetch_app_changelogs", [changelog]);
    });
    fireEvent.click(await screen.findByRole("button", { name: button }));
    const dialog = await screen.findByRole("dialog", { name: title });
    await within(dialog).findAllByText(marker);
    expect(await seriousViolations(document.body)).toEqual([]);
  });

  it("the relay connect dialog, and the feedback form with a picture attached and a refusal shown", async () => {
    renderPage("", (m) => {
      mainBaseline(m);
      m.on("list_cloud_mesh_nodes", [node("n1", "Bench")]).on("list_official_relay_nodes", [
        { node_id: "n-sg", display_name: "Singapore 1", region: "ap", ws_url: "wss://sg1", node_pubkey_hex: "", issued_at_ms: 0, expires_at_ms: 0, signature_hex: "" },
      ]);
    });
    fireEvent.click(await screen.findByRole("button", { name: "Connect to Bench through an official relay" }));
    await within(await screen.findByRole("dialog")).findByLabelText("Singapore 1 · ap");
    expect(await seriousViolations(document.body)).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "Feedback" }));
    const dialog = await screen.findByRole("dialog", { name: "Send feedback" });
    const input = within(dialog).getByLabelText(/^Pictures/) as HTMLInputElement;
    Object.defineProperty(input, "files", {
      value: [new File(["PNG"], "a.png", { type: "image/png" }), new File([new Uint8Array(5 * 1024 * 1024 + 1)], "big.png", { type: "image/png" })],
    });
    fireEvent.change(input);
    await within(dialog).findByRole("button", { name: "Remove a.png" });
    await within(dialog).findByRole("alert");
    expect(await seriousViolations(document.body)).toEqual([]);
  });

  it("the account's password and deletion sections, and the deletion's confirmation", async () => {
    await openAccount(signedIn);
    fireEvent.click(screen.getByRole("button", { name: "Delete account…" }));
    await screen.findByRole("dialog");
    expect(await seriousViolations(document.body)).toEqual([]);
  });

  it("the password reset with its code form", async () => {
    await openAccount(signedOut, (m) => m.on("request_cloud_password_reset", 30));
    fireEvent.click(screen.getByLabelText("Forgot password"));
    type("E-mail address of the account", "me@example.test");
    fireEvent.click(screen.getByRole("button", { name: "Mail me a code" }));
    await screen.findByLabelText("Code from the mail");
    expect(await seriousViolations(document.body)).toEqual([]);
  });
});
