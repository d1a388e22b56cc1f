window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => window.violations.push(e.violatedDirective));
addEventListener("load", () => window.webkit.messageHandlers.ready.postMessage(location.href));
