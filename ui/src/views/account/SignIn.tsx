// The signed-out account screen: the cloud server to use, then one of the
// sign-in methods (sections.ts lists them). The server is taken when its
// field is left, so a method that asks the server (the browser's providers)
// asks once per server, not per key press.
import { useId, useState } from "preact/hooks";

import type { AccountSession } from "../../api/account";
import { useI18n } from "../../i18n/i18n";
import { signInMethods } from "./sections";

export function SignIn({ onSignedIn }: { onSignedIn: (session: AccountSession) => void }) {
  const { t } = useI18n();
  const serverId = useId();
  const [server, setServer] = useState("");
  const [method, setMethod] = useState(signInMethods[0]!.id);
  const chosen = signInMethods.find((m) => m.id === method) ?? signInMethods[0]!;
  return (
    <section class="card sign-in" aria-labelledby="sign-in-title">
      <h3 id="sign-in-title">{t("signIn.title")}</h3>
      <p class="muted">{t("signIn.intro")}</p>
      <label for={serverId}>{t("signIn.server")}</label>
      <input
        id={serverId}
        name="cloud-server"
        defaultValue={server}
        placeholder="https://"
        inputMode="url"
        autocomplete="url"
        spellcheck={false}
        onChange={(e) => setServer((e.currentTarget as HTMLInputElement).value)}
      />
      <div class="tabs" role="radiogroup" aria-label={t("signIn.methods")}>
        {signInMethods.map((m) => (
          <label key={m.id} class="check">
            <input type="radio" name="sign-in-method" checked={method === m.id} onChange={() => setMethod(m.id)} />
            {t(m.label)}
          </label>
        ))}
      </div>
      <chosen.Component key={chosen.id} cloudUrl={server} onSignedIn={onSignedIn} />
    </section>
  );
}
