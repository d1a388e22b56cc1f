// The root: language and theme from the preferences (the crash view takes
// them from its address: it runs before any preference can be read), a
// boundary that turns a render crash into a message, then the view.
import { Component, type ComponentChildren } from "preact";
import { useEffect } from "preact/hooks";

import { reportRenderCrash } from "./boot/confirm";
import { I18nProvider, normalizeLanguage, systemLanguage, useI18n } from "./i18n/i18n";
import { invoke } from "./ipc/invoke";
import { usePreferences } from "./prefs/preferences";
import { Router, type Route } from "./router";

class RenderBoundary extends Component<{ children: ComponentChildren }, { failed: boolean }> {
  override state = { failed: false };

  override componentDidCatch(): void {
    this.setState({ failed: true });
    reportRenderCrash(invoke, () => window.location.reload());
  }

  override render() {
    return this.state.failed ? <RenderFailed /> : this.props.children;
  }
}

function RenderFailed() {
  const { t } = useI18n();
  return (
    <main>
      <p role="alert">{t("app.renderFailed")}</p>
    </main>
  );
}

function applyTheme(language: string, theme: string | null | undefined) {
  document.documentElement.lang = language;
  document.documentElement.dataset.theme = theme === "light" ? "light" : "dark";
}

function Themed({ route, language, theme }: { route: Route; language: string | null | undefined; theme?: string | null }) {
  const lang = normalizeLanguage(language) ?? systemLanguage();
  useEffect(() => applyTheme(lang, theme), [lang, theme]);
  return (
    <I18nProvider language={lang}>
      <RenderBoundary>
        <Router route={route} />
      </RenderBoundary>
    </I18nProvider>
  );
}

function WithPreferences({ route }: { route: Route }) {
  const prefs = usePreferences();
  // A short wait for the first answer keeps the page from flashing in the wrong language.
  if (prefs === undefined) return <div aria-busy="true" />;
  return <Themed route={route} language={prefs?.language} theme={prefs?.theme} />;
}

export function App({ route }: { route: Route }) {
  if (route.view === "crash")
    return <Themed route={route} language={route.params.get("lang")} theme={route.params.get("theme")} />;
  return <WithPreferences route={route} />;
}
