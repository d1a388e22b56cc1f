// Android package files on this computer: the preview read from the file,
// and its install on a connected device's target, as the core names them.
import { invoke } from "../ipc/invoke";
import { HOSTING_MS } from "../ipc/timeouts";

export interface PackagePreview {
  path: string;
  file_name: string;
  size_bytes: number;
  sha256: string;
  is_split_bundle: boolean;
  split_count: number;
  package_name: string;
  app_label: string;
  version_name: string;
  native_abis: string[];
  arm64_compatible: boolean;
  is_game: boolean;
  recommended_orientation: string;
  icon_data_url: string | null;
}

export interface InstallOutcome {
  package_name: string | null;
  detail: string;
  instant_dedup_hit: boolean;
}

// The whole file is hashed, sent in 256 KiB chunks and installed by the host.
export const INSTALL_MS = 10 * 60_000;

export const packages = {
  inspect: (path: string) => invoke<PackagePreview>("inspect_local_package", { path }, HOSTING_MS),
  install: (hostId: string, targetId: string, packagePath: string, autoLaunch: boolean) =>
    invoke<InstallOutcome>("install_local_package_to_zivara", { hostId, targetId, packagePath, autoLaunch }, INSTALL_MS),
};
