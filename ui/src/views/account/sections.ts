// Where the account screens plug in. A sign-in method is one choice of the
// sign-in screen; an account section is one part of the signed-in view,
// shown below the account's details in the order of the list. Add an entry
// here to add a screen; nothing else needs to change.
import type { FunctionComponent } from "preact";

import type { AccountSession } from "../../api/account";
import type { TextKey } from "../../i18n/i18n";
import { DeleteAccount } from "../cloud/DeleteAccount";
import { ChangePasswordForm, PasswordResetForm } from "../cloud/PasswordForms";
import { BrowserSignIn } from "./BrowserSignIn";
import { PasswordSignIn } from "./PasswordSignIn";
import { ProfileRefresh } from "./ProfileRefresh";
import { QrScan } from "./QrScan";
import { QrSignIn } from "./QrSignIn";

export interface SignInMethodProps {
  // The cloud server the user named, as typed ("" for Wevi Cloud).
  cloudUrl: string;
  onSignedIn: (session: AccountSession) => void;
}

export interface SignInMethod {
  id: string;
  label: TextKey;
  Component: FunctionComponent<SignInMethodProps>;
}

export const signInMethods: SignInMethod[] = [
  { id: "password", label: "signIn.method.password", Component: PasswordSignIn },
  { id: "browser", label: "signIn.method.browser", Component: BrowserSignIn },
  { id: "password-reset", label: "password.resetMethod", Component: PasswordResetForm },
  { id: "qr", label: "signIn.method.qr", Component: QrSignIn },
];

export interface AccountSectionProps {
  session: AccountSession;
  // A view a section's command answered (a sign-out included).
  onSession: (session: AccountSession) => void;
}

export interface AccountSection {
  id: string;
  Component: FunctionComponent<AccountSectionProps>;
}

export const accountSections: AccountSection[] = [
  { id: "profile-refresh", Component: ProfileRefresh },
  { id: "password-change", Component: ChangePasswordForm },
  { id: "deletion", Component: DeleteAccount },
  { id: "qr-scan", Component: QrScan },
];
