// The screen panel's host display controls over the mock bridge: the host's
// sizes offered with the current one chosen, a switch and its outcome, virtual
// displays listed from the host's targets, added and removed, and the host's
// refusal shown as it came.
import { fireEvent, screen, waitFor } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { beforeEach, describe, expect, it } from "vitest";

import { RemoteApi } from "../../src/remote/api";
import { DisplayControls } from "../../src/remote/DisplayControls";
import { installMockBridge, type MockBridge } from "../support/mockBridge";
import { renderIn, seriousViolations } from "./render";

const api = () => new RemoteApi("h1", "display-0");
const modes = (current: [number, number]) => ({
  target_id: "display-0",
  current,
  original: [1920, 1080],
  modes: [
    { width: 1920, height: 1080, is_native: true },
    { width: 1280, height: 720, is_native: false },
  ],
});
const desktop = (virtual: boolean, id: string, name: string, resolution: [number, number]) => ({
  id,
  name,
  resolution,
  capabilities: { node_kind: "linux_desktop", desktop: { is_virtual: virtual } },
});
const main = desktop(false, "display-0", "Display 1 · screen (Primary)", [1920, 1080]);
const side = desktop(true, "display-1", "Display 2 · VIRTUAL-WEVI-1 (Virtual)", [800, 600]);

const resolution = () => screen.getByLabelText("Resolution") as HTMLSelectElement;

// The controls with a status line of their own, as the screen panel gives them.
function WithStatus() {
  const [note, setNote] = useState("");
  return (
    <>
      <DisplayControls api={api()} onNote={setNote} />
      <p role="status">{note}</p>
    </>
  );
}

describe("the host display controls", () => {
  let mock: MockBridge;
  beforeEach(() => {
    mock = installMockBridge();
  });

  it("offers the host's sizes, the current one chosen, and switches to another", async () => {
    let current: [number, number] = [1920, 1080];
    mock
      .on("list_zivara_display_modes", () => modes(current))
      .on("refresh_host_targets", [main])
      .on("set_zivara_display_resolution", (a: Record<string, unknown>) => {
        current = [a.width as number, a.height as number];
        return `${a.width}x${a.height}`;
      });
    const view = renderIn(<WithStatus />);
    await waitFor(() => expect(resolution().value).toBe("1920x1080"));
    expect(await seriousViolations(view.container)).toEqual([]);
    expect([...resolution().options].map((o) => o.textContent)).toEqual(["1920 × 1080 (original)", "1280 × 720"]);
    fireEvent.change(resolution(), { target: { value: "1280x720" } });
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe("The host's display is now 1280x720."));
    expect(mock.callsOf("set_zivara_display_resolution")).toEqual([
      { hostId: "h1", targetId: "display-0", width: 1280, height: 720 },
    ]);
    await waitFor(() => expect(resolution().value).toBe("1280x720"));
  });

  it("adds a virtual display of the chosen size, lists it and removes it", async () => {
    mock
      .on("list_zivara_display_modes", modes([1920, 1080]))
      .on("refresh_host_targets", [main])
      .on("create_zivara_virtual_display", [main, side])
      .on("remove_zivara_virtual_display", [main]);
    renderIn(<WithStatus />);
    await waitFor(() => expect(resolution().value).toBe("1920x1080"));
    expect(screen.queryByRole("list", { name: "Virtual displays" })).toBeNull();
    fireEvent.change(screen.getByLabelText("Virtual display size"), { target: { value: "800x600" } });
    mock.on("refresh_host_targets", [main, side]);
    fireEvent.click(screen.getByRole("button", { name: "Add virtual display" }));
    await waitFor(() =>
      expect(screen.getByRole("status").textContent).toBe("Added Display 2 · VIRTUAL-WEVI-1 (Virtual)."),
    );
    expect(mock.callsOf("create_zivara_virtual_display")).toEqual([{ hostId: "h1", width: 800, height: 600 }]);
    expect(screen.getByRole("list", { name: "Virtual displays" }).textContent).toContain(
      "Display 2 · VIRTUAL-WEVI-1 (Virtual) (800 × 600)",
    );
    mock.on("refresh_host_targets", [main]);
    fireEvent.click(screen.getByRole("button", { name: "Remove Display 2 · VIRTUAL-WEVI-1 (Virtual)" }));
    await waitFor(() =>
      expect(screen.getByRole("status").textContent).toBe("Removed Display 2 · VIRTUAL-WEVI-1 (Virtual)."),
    );
    expect(mock.callsOf("remove_zivara_virtual_display")).toEqual([{ hostId: "h1", targetId: "display-1" }]);
    expect(screen.queryByRole("list", { name: "Virtual displays" })).toBeNull();
  });

  it("leaves the resolution disabled while the host's modes cannot be read", async () => {
    mock.fail("list_zivara_display_modes", "host 'h1' is not connected").on("refresh_host_targets", [main]);
    renderIn(<WithStatus />);
    await waitFor(() => expect(mock.callsOf("list_zivara_display_modes")).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 0)); // the refusal has come back
    expect(resolution().disabled).toBe(true);
    expect(screen.getByRole("button", { name: "Add virtual display" })).toBeTruthy();
  });

  it("shows the host's refusal as it came", async () => {
    const refusal = "create_virtual_display_failed: VIRTUAL_DISPLAY_NO_ROOM: the X screen can grow to at most 1920x1080";
    mock
      .on("list_zivara_display_modes", modes([1920, 1080]))
      .on("refresh_host_targets", [main])
      .fail("create_zivara_virtual_display", refusal);
    renderIn(<WithStatus />);
    await waitFor(() => expect(resolution().value).toBe("1920x1080"));
    fireEvent.click(screen.getByRole("button", { name: "Add virtual display" }));
    await waitFor(() => expect(screen.getByRole("status").textContent).toBe(refusal));
  });
});
