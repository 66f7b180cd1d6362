// Runs in a YouTube or TikTok page: opens, closes or describes the account menu that shows the signed-in identity.
function accountMenuControl(platform, action) {
  const HOSTS = {
    youtube: ["www.youtube.com", "studio.youtube.com"],
    tiktok: ["www.tiktok.com", "tiktok.com"],
  };
  const HEADERS = {
    youtube: "ytd-masthead, #masthead, ytcp-header, header",
    tiktok: 'header, [data-e2e="top-bar"], [class*="header" i]',
  };
  const CONTROLS = 'button, [role="button"], a[href], #avatar-btn';
  const ACCOUNT_LABEL = /account|avatar|profile|konto|compte|cuenta|profil|perfil|channel|kanal|chaîne/i;

  const hosts = HOSTS[platform];
  if (!hosts || location.protocol !== "https:" || !hosts.includes(location.hostname)) return { opened: false };

  function visible(element) {
    if (!element || !element.isConnected) return false;
    for (let node = element; node; node = node.parentElement) {
      const style = getComputedStyle(node);
      if (style.display === "none" || Number(style.opacity) === 0) return false;
    }
    const style = getComputedStyle(element);
    if (style.visibility === "hidden" || style.visibility === "collapse") return false;
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  }

  function all(selector, root) {
    return Array.from((root || document).querySelectorAll(selector));
  }

  function isAvatarControl(element) {
    if (element.id === "avatar-btn") return true;
    const label = [element.getAttribute("aria-label"), element.getAttribute("title"), element.getAttribute("data-e2e")]
      .filter(Boolean)
      .join(" ");
    if (ACCOUNT_LABEL.test(label)) return true;
    return all("img", element).some((img) => /avatar|profile/i.test(`${img.alt} ${img.className}`));
  }

  function candidates() {
    const headers = all(HEADERS[platform]);
    const found = all(CONTROLS).filter(
      (element) => headers.some((header) => header.contains(element)) && visible(element) && isAvatarControl(element),
    );
    return found.filter((element) => !found.some((other) => other !== element && element.contains(other)));
  }

  function menuVisible() {
    if (platform === "youtube") {
      return all("ytd-active-account-header-renderer, #channel-handle").some(visible);
    }
    return all('[role="menu"] a[href], [class*="header-menu" i] a[href], [data-e2e*="menu" i] a[href]').some(
      (link) => visible(link) && /^\/@[A-Za-z0-9._]{1,30}\/?$/.test(new URL(link.href, location.href).pathname),
    );
  }

  if (action === "diagnostics") return { menu_visible: menuVisible(), avatar_controls: candidates().length };
  if (action === "close") {
    if (window.__quorlenixOpenedAccountMenu === true) {
      const init = { key: "Escape", code: "Escape", keyCode: 27, which: 27, bubbles: true, cancelable: true };
      document.dispatchEvent(new KeyboardEvent("keydown", init));
      document.dispatchEvent(new KeyboardEvent("keyup", init));
    }
    window.__quorlenixOpenedAccountMenu = false;
    return { closed: true };
  }
  if (action === "open") {
    if (menuVisible()) return { opened: false, visible: true };
    const controls = candidates();
    if (controls.length !== 1) return { opened: false };
    controls[0].click();
    window.__quorlenixOpenedAccountMenu = true;
    return { opened: true };
  }
  return { opened: false };
}
