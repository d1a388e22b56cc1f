// What this computer's windows tell the person at it about its hosting (the
// PIN lock, closing while hosting, the banner's hints), in both languages
// ("{name}" marks a parameter).

export const hostNoticeEnUS = {
  "pinLock.title": "Wrong PINs: new pairings locked",
  "pinLock.source": "{count} wrong PINs or access codes from {source}: new devices from there cannot pair until {until} ({seconds} s).",
  "pinLock.relayed": "{count} wrong PINs or access codes from a relayed device: it cannot pair until {until} ({seconds} s).",
  "pinLock.hostWide": "Wrong PINs or access codes from {count} different networks: no new device can pair until {until} ({seconds} s).",
  "pinLock.hint": "Trusted controllers can still connect. If nobody you know typed these, change the PIN or renew the access code in Settings; that also lifts the lock.",
  "closeHosting.title": "This computer is being hosted",
  "closeHosting.controllers": "{count} connected controllers lose their session if Wevi Zivara quits.",
  "closeHosting.listening": "Other devices can connect to this computer while Wevi Zivara runs.",
  "closeHosting.noTray": "This desktop shows no tray icon: kept running, the window comes back when you start Wevi Zivara again.",
  "closeHosting.keep": "Keep hosting, hide the window",
  "closeHosting.quit": "Stop hosting and quit",
  "closeHosting.cancel": "Cancel",
  "connect.rememberNote": "A security PIN typed above is saved with the device; an access code is not, since the host renews it every few minutes.",
  "bookmarks.noPinSaved": "No PIN saved",
  "guard.disconnectHint": "End the sessions of the controllers connected now; hosting stays on.",
  "guard.stopHint": "End every session and stop hosting this computer.",
  "guard.collapseHint": "Make this banner small; it stays while someone is connected.",
  "guard.expandHint": "Show who is connected, with Disconnect and Stop hosting.",
  "hosting.noTray": "This desktop shows no tray icon. Closing the window while hosting asks whether to stop hosting or keep it running hidden; start Wevi Zivara again to bring the window back.",
} as const;

export const hostNoticeZhCN: Record<keyof typeof hostNoticeEnUS, string> = {
  "pinLock.title": "安全密码错误：新设备配对已锁定",
  "pinLock.source": "来自 {source} 的安全密码或访问码错误 {count} 次：该处的新设备在 {until} 前无法配对（{seconds} 秒）。",
  "pinLock.relayed": "来自中继设备的安全密码或访问码错误 {count} 次：它在 {until} 前无法配对（{seconds} 秒）。",
  "pinLock.hostWide": "来自 {count} 个不同网络的安全密码或访问码错误：{until} 前任何新设备都无法配对（{seconds} 秒）。",
  "pinLock.hint": "已信任的控制端不受影响。若不是您认识的人输入的，请在设置中更改安全密码或刷新访问码，这也会解除锁定。",
  "closeHosting.title": "本机正在被控",
  "closeHosting.controllers": "Wevi Zivara 退出后，已连接的 {count} 个控制端将断开。",
  "closeHosting.listening": "Wevi Zivara 运行时，其他设备可以连接本机。",
  "closeHosting.noTray": "此桌面没有托盘图标：继续运行时，再次启动 Wevi Zivara 即可找回窗口。",
  "closeHosting.keep": "继续被控，隐藏窗口",
  "closeHosting.quit": "停止被控并退出",
  "closeHosting.cancel": "取消",
  "connect.rememberNote": "上方输入的安全密码会随设备保存；访问码不会保存，因为被控端每隔几分钟就会更换它。",
  "bookmarks.noPinSaved": "未保存安全码",
  "guard.disconnectHint": "断开当前已连接的控制端；被控保持开启。",
  "guard.stopHint": "断开所有会话并停止被控本机。",
  "guard.collapseHint": "缩小此横幅；有人连接时它一直保留。",
  "guard.expandHint": "显示连接者以及“断开”和“停止被控”。",
  "hosting.noTray": "此桌面没有托盘图标。被控时关闭窗口会询问是停止被控还是隐藏窗口继续运行；再次启动 Wevi Zivara 即可找回窗口。",
};
