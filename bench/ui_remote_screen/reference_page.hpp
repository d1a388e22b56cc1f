// The reference page of the benchmark: 60 lines that paint the frame socket's
// still frames and changed boxes (one, "RECT", or several, "RECS"; each its pixels or one
// colour) with putImageData or a fill as they come, in a window of the program
// (run through WebDriver's execute, its one argument the host id). It counts
// what came and what it painted in `window.__reference`.
#pragma once

namespace wevi_bench::ui_remote_screen {

inline constexpr const char* kReferencePage = R"JS(
const hostId = arguments[0];
document.body.replaceChildren();
const canvas = document.createElement("canvas");
canvas.style.cssText = "display:block;width:100vw;height:100vh;object-fit:contain;background:#000";
document.body.append(canvas);
const ctx = canvas.getContext("2d", { alpha: false });
const counts = (window.__reference = { received: 0, painted: 0, error: "" });
window.__WEVI__
  .invoke("issue_zivara_frame_ws_ticket", { hostId })
  .then(({ port, ticket }) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
    ws.binaryType = "arraybuffer";
    ws.onopen = () => ws.send(JSON.stringify({ op: "auth", ticket }));
    ws.onerror = () => (counts.error = "socket error");
    ws.onmessage = (ev) => {
      const data = ev.data;
      if (data.byteLength < 12) return;
      const v = new DataView(data);
      const tag = data.byteLength >= 20 ? new TextDecoder().decode(new Uint8Array(data, 0, 4)) : "";
      // A box whose n bytes of pixels start at px: its rows, or one colour's 4.
      const box = (x, y, bw, bh, px, n) => {
        if (bw === 0 || bh === 0) return;
        if (n !== 4 || bw * bh === 1)
          return ctx.putImageData(new ImageData(new Uint8ClampedArray(data, px, bw * bh * 4), bw, bh), x, y);
        const c = new Uint8Array(data, px, 4);
        ctx.fillStyle = `rgb(${c[0]} ${c[1]} ${c[2]})`;
        ctx.fillRect(x, y, bw, bh);
      };
      if (tag === "RECT" && data.byteLength >= 32) {
        const [x, y, bw, bh] = [16, 20, 24, 28].map((at) => v.getUint32(at, true));
        counts.received++;
        box(x, y, bw, bh, 32, data.byteLength - 32);
        counts.painted++;
        return;
      }
      if (tag === "RECS") {
        counts.received++;
        for (let i = v.getUint32(16, true), at = 20; i > 0; i--) {
          const [x, y, bw, bh, n] = [0, 4, 8, 12, 16].map((o) => v.getUint32(at + o, true));
          box(x, y, bw, bh, at + 20, n);
          at += 20 + n;
        }
        counts.painted++;
        return;
      }
      const w = v.getUint32(0, true);
      const h = v.getUint32(4, true);
      if (w === 0 || data.byteLength !== 12 + w * h * 4) return;
      counts.received++;
      if (canvas.width !== w) canvas.width = w;
      if (canvas.height !== h) canvas.height = h;
      const pixels = new Uint8ClampedArray(data, 12, w * h * 4);
      ctx.putImageData(new ImageData(pixels, w, h), 0, 0);
      counts.painted++;
    };
  })
  .catch((e) => (counts.error = String(e)));
return true;
)JS";

}  // namespace wevi_bench::ui_remote_screen
