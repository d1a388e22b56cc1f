// The page's one script: the boot loader with the real bridge and imports.
import { invoke } from "../ipc/invoke";
import { boot } from "./loader";

void boot({
  invoke,
  importUrl: (url) => import(/* @vite-ignore */ url),
  importEmbedded: () => import("../main"),
  reload: () => window.location.reload(),
  document,
});
