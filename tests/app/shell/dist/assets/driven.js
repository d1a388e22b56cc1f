// A click on #go invokes list_saved_bookmarks through the bridge and writes
// "ok:<value as JSON>" or "error:<refusal>" into #out.
addEventListener("DOMContentLoaded", () => {
  const out = document.getElementById("out");
  document.getElementById("go").addEventListener("click", async () => {
    try {
      out.textContent = "ok:" + JSON.stringify(await window.__WEVI__.invoke("list_saved_bookmarks", {}));
    } catch (e) {
      out.textContent = "error:" + e;
    }
  });
});
