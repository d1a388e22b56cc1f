// The update section's texts in both languages ("{name}" marks a parameter).

export const updateEnUS = {
  "update.title": "Updates",
  "update.current": "This version: {version}",
  "update.check": "Check for updates",
  "update.none": "You have the latest version.",
  "update.available": "Version {version} is available.",
  "update.kind.ui_hot": "A new interface, installed without a restart.",
  "update.kind.core_silent": "A new program; the application restarts by itself.",
  "update.kind.full_installer": "A new release, opened with the system installer.",
  "update.major": "This is a major update.",
  "update.install": "Update now",
  "update.progress": "{detail} {percent}%",
  "update.uiApplied": "Interface {version} installed; it is used from the next start.",
  "update.restarting": "Version {version} installed; restarting…",
  "update.installerOpened": "The installer was opened: {path}",
} as const;

export const updateZhCN: Partial<Record<keyof typeof updateEnUS, string>> = {
  "update.title": "软件更新",
  "update.current": "当前版本：{version}",
  "update.check": "检查更新",
  "update.none": "已是最新版本。",
  "update.available": "发现新版本 {version}。",
  "update.kind.ui_hot": "界面热更新，无需重启。",
  "update.kind.core_silent": "核心程序更新，完成后自动重启。",
  "update.kind.full_installer": "完整安装包，将由系统安装程序打开。",
  "update.major": "这是一次大版本更新。",
  "update.install": "立即更新",
  "update.progress": "{detail} {percent}%",
  "update.uiApplied": "界面 {version} 已安装，下次启动时生效。",
  "update.restarting": "版本 {version} 已安装，正在重启…",
  "update.installerOpened": "已打开安装程序：{path}",
};
