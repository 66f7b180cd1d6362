// Account identification in a publication window. Until the page functions
// exist, no account is identified: `inspect` answers nothing and the account
// menu is never opened.

// The identification result of the tab, or null when the page answered nothing.
export async function inspect(_tabId, _platform) {
  return null;
}

// Opens, closes or describes the site's account menu.
export async function accountMenu(_tabId, _platform, action) {
  if (action === "open") return { opened: false };
  if (action === "close") return { closed: true };
  return null;
}
