// A frame that is not the top one calls the message handler itself: its
// page got no bridge.
window.frameResult = (async () => {
  try {
    return JSON.parse(await window.webkit.messageHandlers.wevi.postMessage({ cmd: "list_saved_bookmarks", args: "{}" }));
  } catch (e) {
    return { thrown: String(e) };
  }
})();
