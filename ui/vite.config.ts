import { defineConfig } from "vite";

import { entryDescriptor } from "./build/entry-descriptor.ts";

// The page is served from the program's asset table (wevi://localhost/) and a
// hot bundle from weviota://localhost/v<version>/: every address stays relative.
//
// The boot loader's chunk runs the loader when it is evaluated, so nothing
// the main bundle needs may live in it: a hot main bundle would load its own
// copy of that chunk and boot a second time. Code both use goes to chunks
// of their own.
export default defineConfig({
  base: "./",
  build: {
    target: "es2022",
    outDir: process.env.WEVI_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    chunkSizeWarningLimit: 1024,
    rolldownOptions: {
      output: {
        codeSplitting: {
          groups: [
            { name: "vendor-preact", test: /node_modules[\\/]preact[\\/]/ },
            { name: "shared", test: /[\\/]src[\\/](ipc|boot[\\/]handle)|vite[\\/]preload-helper/ },
          ],
        },
      },
    },
  },
  plugins: [entryDescriptor("/src/main.tsx")],
});
