// The account's place in the main window's header: who is signed in (or
// that nobody is) and the button that opens the account screen.
import type { Ref } from "preact";

import "./account.css";

import { accountName } from "../../api/account";
import { useI18n } from "../../i18n/i18n";
import type { AccountState } from "./useAccountSession";

export function AccountEntry({
  account,
  onOpen,
  buttonRef,
}: {
  account: AccountState;
  onOpen: () => void;
  buttonRef?: Ref<HTMLButtonElement>;
}) {
  const { t } = useI18n();
  const session = account.session;
  return (
    <span class="account-entry">
      {session && (
        <span class="muted">
          {session.signed_in ? t("account.signedInAs", { name: accountName(session) }) : t("account.signedOutShort")}
        </span>
      )}
      <button type="button" ref={buttonRef} onClick={onOpen}>
        {t("account.open")}
      </button>
    </span>
  );
}
