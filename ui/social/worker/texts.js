// The worker's texts, as the user and the service see them.

export const NOT_PAIRED = "Open Helmsman and pair this browser first.";
export const PAIRING_EXPIRED = "Pairing expired or disconnected. Open Helmsman to pair again.";
export const UNAVAILABLE = "Helmsman is temporarily unavailable.";

export const STATUS_RUNNING = "Checking approved schedule";
export const STATUS_PAUSED = "New jobs paused";

export const INVALID_DRAFT = "Invalid draft.";
export const INVALID_CLEANUP = "Invalid draft cleanup.";
export const INVALID_SELECTION = "Invalid draft selection.";

export const NO_PAIRING_TAB = "Open Helmsman here and sign in on Social connections first.";
export const SIGN_IN_AGAIN =
  "Sign in to Helmsman. On Social connections, open this extension and click Pair this browser again.";
export const ALREADY_PAIRED = "This browser is already paired. Disconnect it in Helmsman before changing accounts.";
export const PAIRING_FAILED = "Pairing failed.";
export const PAIRED = "Browser paired. Open a social account in a normal tab, then choose Connect this account here.";

export const PUBLISHING_NEEDS_ATTENTION = "Browser publishing needs attention.";

export const NOT_A_SITE = "Open TikTok, Instagram, Facebook, X or YouTube in a normal browser tab first.";
export const LOGIN_SCREEN =
  "The platform is still showing a login or verification screen. Finish it in the website, then connect.";

// What to do when a platform's account could not be identified.
export const IDENTITY_HELP = Object.freeze({
  youtube:
    "YouTube’s active channel menu could not be read. Open the top-right channel avatar, keep its menu visible and connect again.",
  instagram:
    "Your Instagram account was not identified. Keep your current login. Open Instagram Home with its side menu, or your own Edit profile page, then connect again.",
  tiktok: "TikTok’s active account menu could not be read. Open the top-right avatar in TikTok Studio and connect again.",
  facebook:
    "Your active Facebook identity could not be verified. Refresh Facebook after switching profiles, then connect again. Your saved accounts are unchanged.",
  twitter: "Open the account navigation, then connect again.",
});

export function accountConnected(displayName, identity) {
  const name = displayName ? `${displayName} · ` : "";
  return `Account connected: ${name}${identity}. Create and schedule posts in Helmsman. Keep this browser online.`;
}
