// Writes /wevi-ui-entry.json: the main bundle's script and style sheets, as the
// boot loader and a hot bundle's installer read them. The main bundle is the
// chunk of src/main.tsx, which the boot loader imports dynamically.
import type { Plugin } from "vite";

interface ChunkWithCss {
  type: "chunk";
  fileName: string;
  facadeModuleId?: string | null;
  viteMetadata?: { importedCss: Set<string> };
}

export function entryDescriptor(mainModule: string): Plugin {
  return {
    name: "wevi-ui-entry",
    apply: "build",
    generateBundle(_options, bundle) {
      const main = Object.values(bundle).find(
        (item): item is ChunkWithCss & typeof item =>
          item.type === "chunk" && (item as ChunkWithCss).facadeModuleId?.endsWith(mainModule) === true,
      ) as ChunkWithCss | undefined;
      if (!main) throw new Error(`no chunk for ${mainModule}`);
      const descriptor = { entryJs: main.fileName, cssFiles: [...(main.viteMetadata?.importedCss ?? [])] };
      this.emitFile({ type: "asset", fileName: "wevi-ui-entry.json", source: JSON.stringify(descriptor) });
    },
  };
}
