// Tells the diagnostic log which page is up and every event that reaches it,
// so that a test reading the log sees what the page saw.
const wevi = window.__WEVI__;
const view = new URLSearchParams(location.search).get("view") ?? "main";
const note = (message) =>
  wevi.invoke("record_diagnostic_event", { level: "info", category: "ui.test", message }).catch(() => {});
for (const name of [
  "zivara-launch-uri",
  "zivara-package-opened",
  "account-profile-updated",
  "account-remotely-signed-out",
  "zivara-host-manually-disconnected",
]) {
  wevi.listen(name, ({ event, payload }) => note(`${view} got ${event} ${JSON.stringify(payload)}`));
}
addEventListener("load", () => note(`page ready ${view}`));
