// Small helpers of the file browser: joining a name to a listed folder in
// the folder's own separator, checking a new folder name, hidden names, the
// name a pulled file is saved under, and sizes.

export function joinPath(dir: string, name: string): string {
  const sep = dir.includes("\\") && !dir.includes("/") ? "\\" : "/";
  return dir.endsWith(sep) ? dir + name : dir + sep + name;
}

// A single name: no separator, not "." or "..", not blank.
export function isPlainName(name: string): boolean {
  const n = name.trim();
  return n !== "" && n !== "." && n !== ".." && !/[/\\]/.test(n);
}

// A dot name is hidden, on this computer and on the host alike.
export const isHiddenName = (name: string) => name.startsWith(".");

// The name a pull saves a host file under, as the core makes it: the last
// component, control characters, ":" and separators as "_", blanks and dots
// trimmed from both ends, "download.bin" when nothing is left.
export function pulledName(hostName: string): string {
  const last = hostName.split(/[/\\]/).pop() ?? "";
  const safe = [...last].map((c) => (/[\u0000-\u001f\u007f-\u009f:]/.test(c) ? "_" : c)).join("");
  return safe.replace(/^[ .]+|[ .]+$/g, "") || "download.bin";
}

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];

export function formatBytes(n: number): string {
  let v = n;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return u === 0 ? `${v} B` : `${v < 10 ? v.toFixed(1) : Math.round(v)} ${UNITS[u]}`;
}
