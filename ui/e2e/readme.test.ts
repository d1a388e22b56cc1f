// The README's "Getting started" walk-throughs, followed as a newcomer would:
// two copies of the program on two displays, one sharing its computer and one
// connecting to it, then the command line of a third data directory. Each
// text the README promises on the screen is quoted there ("...") and read back
// by OCR from a screenshot of the whole display at that step; the command
// lines are taken from the README's own example block and run as written
// (only the example address and host id are replaced).
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startApp, type AppSession } from "./support/app";
import { childEnv, privateHome, programs, type Home } from "./support/env";
import { waitForScreenText } from "./support/ocr";
import { button, byLabel, openSettingsWindow, waitForText } from "./support/page";
import { holderOfTcpPort } from "./support/ports";
import { Child } from "./support/processes";
import { switchToWindow, waitForTrustPrompt } from "./support/remote_window";

const readme = readFileSync(join(__dirname, "..", "..", "README.md"), "utf8");
const start = readme.slice(readme.indexOf("## Getting started"), readme.indexOf("## For developers"));
const part = (heading: string) => {
  const from = start.indexOf(heading);
  const to = start.indexOf("\n### ", from + heading.length);
  // Read as a person reads it: a quoted text may be broken over two lines.
  return start.slice(from, to < 0 ? undefined : to).replace(/\s+/g, " ");
};

// The texts a step of the README promises: each one quoted in that part of the README.
function promised(section: string, texts: string[]): string[] {
  for (const text of texts) expect(part(section), `the README's ${section} quotes "${text}"`).toContain(`"${text}`);
  return texts;
}

const share = "### Share this computer";
const connect = "### Connect to another computer";

let host: AppSession;
let controller: AppSession;
let cliHome: Home;
let accessCode = "";

beforeAll(async () => {
  // The README promises "Listening on port 17582". With that port held the host's program
  // takes the next free one, and the walk-through cannot be followed as written.
  const holder = await holderOfTcpPort(17582, 60_000);
  if (holder) throw new Error(`port 17582 is held by another program, so the host would not listen where the README says: ${holder}`);
  [host, controller] = await Promise.all([
    startApp("readme-host", { size: "1600x1000x24" }),
    startApp("readme-controller", { size: "1600x1000x24" }),
  ]);
  await waitForText(host.browser, "Connect to a device");
  await waitForText(controller.browser, "Connect to a device");
  cliHome = privateHome("readme-cli");
});

afterAll(async () => {
  await controller?.stop();
  await host?.stop();
  cliHome?.remove();
});

async function hostSwitch(label: string) {
  const input = await host.browser.$(`//label[contains(@class,"switch")][normalize-space(.)="${label}"]//input`);
  await input.waitForExist({ timeout: 30_000, timeoutMsg: `no switch "${label}"` });
  return input;
}

// The host's approval prompt of a controller that asks to be trusted, answered as its person
// does who trusts it. Its window is read as the web view draws it (see readWindow).
async function allowAndTrustOnHost(shot: string) {
  await waitForTrustPrompt(host.browser, 30_000);
  await waitForScreenText(host.browser, shot, ["wants to control this computer.", "asks to be trusted from now on"]);
  // Its buttons by name: OCR does not read the small framed buttons of this window.
  for (const name of promised(share, ["Allow once", "Allow and trust", "Deny"]))
    expect(await host.browser.$(`button=${name}`).isExisting()).toBe(true);
  await (await host.browser.$("button=Allow and trust")).click();
}

async function askForTrust(on: boolean) {
  await switchToWindow(controller.browser, (url) => !url.includes("view="));
  const label = promised(connect, ["Ask the host to trust this device"])[0]!;
  const box = await controller.browser.$(`//label[normalize-space(.)="${label}"]//input`);
  await box.waitForExist({ timeout: 30_000, timeoutMsg: `no "${label}" box` });
  if ((await box.isSelected()) !== on) await box.click();
}

async function disconnectController() {
  await switchToWindow(controller.browser, (url) => !url.includes("view="));
  const row = await controller.browser.$("li.host");
  await (await row.$("button*=Disconnect")).click();
  await row.waitForExist({ reverse: true, timeout: 30_000 });
}

describe("the README's getting started", () => {
  it("shares this computer: hosting switched on in Settings shows the port and the access code", async () => {
    await waitForScreenText(host.display.name, "host-main", promised(share, ["Settings"]));
    await openSettingsWindow(host.browser);
    await waitForText(host.browser, "Hosting this computer");
    const hosting = promised(share, ["Hosting this computer", "Let other devices connect to this computer"]);
    await waitForScreenText(host.display.name, "host-settings", hosting);
    await (await hostSwitch(hosting[1]!)).click();
    // Another program may take the port after the check at the start: said so at once.
    await waitForText(host.browser, /Listening on port \d+/);
    const port = /Listening on port (\d+)/.exec(await host.browser.execute(() => document.body.innerText))![1];
    if (port !== "17582") {
      const holder = (await holderOfTcpPort(17582, 0)) || "free again by now";
      throw new Error(`the host listens on port ${port}: another program took 17582 after the test began (${holder})`);
    }
    await waitForScreenText(
      host.display.name,
      "host-listening",
      promised(share, [
        "Listening on port 17582",
        "Current code:",
        "New code",
        "Set PIN",
        "Ask me to approve each new controller",
      ]),
    );
    accessCode = (await host.browser.$("code").getText()).trim();
    expect(accessCode).toMatch(/^[A-Z0-9]{4}-[A-Z0-9]{4}$/);

    // Step 4: the command line of the last case comes as an agent. The switches lie below the
    // window's edge at the size it opens with: scrolled to, as a person does by the scroll bar.
    const agents = promised(share, ["AI agents (MCP)", "Agents may write files", "Agents may capture the screen"]);
    await (await hostSwitch(agents.at(-1)!)).scrollIntoView({ block: "center" });
    await waitForScreenText(host.display.name, "host-agent-switches", agents);
    for (const label of agents) {
      const box = await host.browser.$(`//label[normalize-space(.)="${label}"]//input`);
      await box.waitForExist({ timeout: 30_000, timeoutMsg: `no "${label}" box` });
      if (!(await box.isSelected())) await box.click();
      await host.browser.waitUntil(() => box.isSelected(), { timeout: 30_000, timeoutMsg: `"${label}" stayed off` });
    }
  });

  it("connects from the other window with the host's code and shows its screen", async () => {
    const form = promised(connect, [
      "Connect to a device",
      "Address (host or host:port)",
      "Security PIN (optional)",
      "Remember this device",
      "Connect",
    ]);
    await waitForScreenText(controller.display.name, "controller-main", form);
    await (await byLabel(controller.browser, form[1]!)).setValue("127.0.0.1");
    await (await byLabel(controller.browser, form[2]!)).setValue(accessCode);
    // Not trusted this time, so that the next connect shows the approval.
    await askForTrust(false);
    await (await button(controller.browser, "Connect")).click();
    await waitForScreenText(
      controller.display.name,
      "controller-remote-screen",
      promised(connect, ["Remote screen", "Screen", "Terminal", "Files", "Clipboard", "Tunnels", "Live"]),
    );
    await waitForScreenText(host.display.name, "host-controlled", promised(share, ["Controlled by 1:", "Disconnect", "Stop hosting"]));
    await disconnectController();
  });

  it("connects without a code once the host's person allows it, and is let in again once trusted", async () => {
    await switchToWindow(controller.browser, (url) => !url.includes("view="));
    await (await byLabel(controller.browser, "Security PIN (optional)")).clearValue();
    await askForTrust(true);
    await (await button(controller.browser, "Connect")).click();
    await waitForScreenText(controller.display.name, "controller-waiting", promised(connect, ["Waiting for approval"]));
    await allowAndTrustOnHost("host-approval");
    await waitForScreenText(controller.display.name, "controller-approved", ["Remote screen", "Live"]);
    await disconnectController();

    await (await button(controller.browser, "Connect")).click();
    await waitForScreenText(controller.display.name, "controller-remembered", ["Remote screen", "Live"]);
    await switchToWindow(controller.browser, (url) => !url.includes("view="));
    expect(await controller.browser.execute(() => document.body.innerText)).not.toContain("Waiting for approval");
    await disconnectController();
  }, 240_000);

  it("runs the command line's examples against the host, in order", async () => {
    const block = /From the command line[^:]*:\n\n((?: {4}.*\n)+)/.exec(start);
    expect(block, "the README has a block of command-line examples").not.toBeNull();
    const lines = block![1]!
      .split("\n")
      .map((l) => l.replace(/#.*$/, "").trim())
      .filter((l) => l.startsWith("wevi-remote "));
    expect(lines.map((l) => l.split(/\s+/).slice(1, 3).join(" "))).toEqual([
      "remote connect",
      "remote exec",
      "remote ls",
      "remote cp",
      "remote snap",
      "remote devices",
      "remote exec",
    ]);
    const cwd = mkdtempSync(join(cliHome.dir, "work-"));
    writeFileSync(join(cwd, "notes.txt"), "written by the README's walk-through\n");
    const env = childEnv({ ...cliHome.env, DISPLAY: "" });
    const words = (line: string, hostId: string) =>
      line
        .split(/\s+/)
        .slice(1)
        .map((w) => (w === "192.168.1.20" ? "127.0.0.1" : w === "<host" ? hostId : w))
        .filter((w) => w !== "id>");
    const runLine = (line: string, hostId: string) => {
      const r = spawnSync(programs.program(), words(line, hostId), { cwd, env, encoding: "utf8", timeout: 120_000 });
      expect(r.status, `${line}\n${r.stdout}${r.stderr}`).toBe(0);
      return r.stdout;
    };

    // The connect waits while the host's person approves, and says so.
    const connecting = new Child("connect", programs.program(), words(lines[0]!, ""), { cwd, env });
    await connecting.waitLine(/approv/i, 60_000);
    await allowAndTrustOnHost("host-approval-cli");
    const connected = await connecting.waitLine(/^Connected to .* \((\S+)\)/, 60_000);
    const hostId = connected[1]!;
    await new Promise<void>((resolve) =>
      connecting.exited !== null ? resolve() : connecting.proc.once("exit", () => resolve()),
    );
    expect(connecting.exited, connecting.output()).toBe(0);

    expect(runLine(lines[1]!, hostId)).toMatch(/^Linux /);
    expect(runLine(lines[2]!, hostId)).toMatch(/^Directory: ~$/m);
    runLine(lines[3]!, hostId);
    // "remote:notes.txt" is in the host's home folder.
    expect(readFileSync(join(host.home.env.HOME!, "notes.txt"), "utf8")).toBe("written by the README's walk-through\n");
    runLine(lines[4]!, hostId);
    expect(readFileSync(join(cwd, "screen.png")).subarray(1, 4).toString()).toBe("PNG");
    expect(runLine(lines[5]!, hostId)).toContain(hostId);
    expect(runLine(lines[6]!, hostId).trim()).toBe(spawnSync("hostname", { encoding: "utf8" }).stdout.trim());
  }, 300_000);
});

describe("the README's agent set-up", () => {
  const agent = "### Let an AI agent use a connected computer";

  it("gives an agent the command that lists the tools the README names, served by the window's gateway", async () => {
    const tools = promised(agent, ["wevi_list_devices", "wevi_connect", "wevi_exec_command"]);
    const env = childEnv({ ...host.home.env, DISPLAY: "" });
    const config = spawnSync(programs.program(), ["mcp", "config"], { env, encoding: "utf8" });
    expect(config.status, config.stderr).toBe(0);
    const server = JSON.parse(config.stdout).mcpServers["wevi-remote"] as { command: string; args: string[] };
    expect(server.args).toEqual(["mcp", "stdio"]);

    const status = spawnSync(server.command, ["mcp", "status"], { env, encoding: "utf8" });
    expect(status.stdout).not.toMatch(/not running/i);
    const port = readFileSync(join(host.home.env.WEVI_ZIVARA_DATA_DIR!, ".mcp_port"), "utf8");
    expect(status.stdout).toContain(`http://127.0.0.1:${port}/mcp`);

    const stdio = new Child("mcp stdio", server.command, server.args, { env });
    try {
      const send = (message: object) => stdio.proc.stdin!.write(JSON.stringify(message) + "\n");
      const clientInfo = { name: "readme", version: "1" };
      send({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2025-03-26", capabilities: {}, clientInfo } });
      await stdio.waitLine(/"id":1/, 30_000);
      send({ jsonrpc: "2.0", method: "notifications/initialized" });
      send({ jsonrpc: "2.0", id: 2, method: "tools/list" });
      const listed = JSON.parse((await stdio.waitLine(/^.*"id":2.*"tools".*$/, 30_000))[0]!);
      const names = (listed.result.tools as { name: string }[]).map((t) => t.name);
      for (const tool of tools) expect(names).toContain(tool);
    } finally {
      await stdio.stop();
    }
  });
});
