// Runs in a social site's page: tells which account is signed in, from the site's navigation, viewer record or account menu.
function inspectAccount(platform, withDiagnostics) {
  const HOSTS = {
    tiktok: ["www.tiktok.com", "tiktok.com"],
    instagram: ["www.instagram.com", "instagram.com"],
    facebook: ["www.facebook.com", "facebook.com", "web.facebook.com", "m.facebook.com"],
    twitter: ["x.com"],
    youtube: ["www.youtube.com", "studio.youtube.com"],
  };
  const RESERVED = new Set([
    "accounts", "explore", "reels", "reel", "home", "login", "direct", "stories", "notifications", "settings",
    "privacy", "help", "about", "legal", "p", "tv", "search", "create", "friends", "groups", "watch", "marketplace",
    "gaming", "events", "pages", "me", "profile.php", "photo.php",
  ]);
  const LOGIN_SEGMENTS = new Set([
    "login", "login.php", "signin", "challenge", "checkpoint", "two_factor", "two_step_verification", "recover",
  ]);
  const MAX_IDENTITY = 150;
  const PROFILE_WORDS = /(^|[^\p{L}])(profile|profil|perfil|profilo|profiel)([^\p{L}]|$)/iu;
  const FACEBOOK_PROFILE_LABELS = new Set([
    "your profile", "see your profile",
    "dein profil", "dein profil ansehen", "ihr profil", "ihr profil ansehen",
    "votre profil", "voir votre profil", "ton profil", "voir ton profil",
    "tu perfil", "ver tu perfil",
    "il tuo profilo", "visualizza il tuo profilo", "vedi il tuo profilo",
    "jouw profiel", "je profiel", "bekijk je profiel", "je profiel bekijken",
  ]);
  const FACEBOOK_MENU_LABELS = new Set([
    "your profile", "account",
    "dein profil", "ihr profil", "konto",
    "votre profil", "ton profil", "compte",
    "tu perfil", "cuenta",
    "il tuo profilo", "account",
    "jouw profiel", "je profiel", "account",
  ]);
  const VIEWER_MARKER = /CurrentUserInitialData"?\s*,\s*\[\s*\]\s*,\s*\{/g;
  const VIEWER_READ_LIMIT = 8000000;
  const VIEWER_OBJECT_LIMIT = 16000;
  const YOUTUBE_SIGN_OUT = ["sign out", "abmelden", "se déconnecter"];
  const YOUTUBE_SWITCH = [
    "switch account", "your channel", "konto wechseln", "mein kanal", "dein kanal", "changer de compte", "votre chaîne",
  ];

  const hosts = HOSTS[platform] || [];
  const diagnostic = {
    host: location.hostname,
    language: String(document.documentElement.getAttribute("lang") || "").slice(0, 20),
    code: "ACCOUNT_CONTROL_NOT_FOUND",
    navigation_candidates: 0,
    viewer_record: false,
  };
  const layout = { homeLinks: 0, secondaryLinks: 0, profileLabels: 0, avatarLinks: 0, boxedLinks: 0 };
  if (platform === "instagram") diagnostic.navigation_layout = layout;
  const result = { platform, identity: null, source: null, diagnostic };

  function answer() {
    if (typeof result.identity === "string" && result.identity.length > MAX_IDENTITY) {
      result.identity = null;
      result.source = null;
      delete result.display_name;
      delete result.identity_kind;
    }
    if (!withDiagnostics) delete result.diagnostic;
    return result;
  }

  function found(identity, source) {
    result.identity = identity;
    result.source = source;
    diagnostic.code = "ACCOUNT_DETECTED";
  }

  // One identity: found; several: ambiguous; none: false.
  function settle(identities, source) {
    if (identities.length === 1) {
      found(identities[0], source);
      return true;
    }
    if (identities.length > 1) {
      diagnostic.code = "AMBIGUOUS_ACCOUNT_CONTROL";
      return true;
    }
    return false;
  }

  function unique(values, foldCase) {
    const seen = new Map();
    for (const value of values) {
      const key = foldCase ? value.toLowerCase() : value;
      if (!seen.has(key)) seen.set(key, value);
    }
    return [...seen.values()];
  }

  function shown(element) {
    const style = getComputedStyle(element);
    if (style.visibility === "hidden" || style.visibility === "collapse" || Number(style.opacity) === 0) return false;
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  }

  function visible(element) {
    if (!element || !element.isConnected || !shown(element)) return false;
    for (let node = element.parentElement; node; node = node.parentElement) {
      const style = getComputedStyle(node);
      if (style.display === "none" || Number(style.opacity) === 0) return false;
    }
    return true;
  }

  function all(selector, root) {
    return Array.from((root || document).querySelectorAll(selector));
  }

  function textOf(element) {
    return String(element.innerText || element.textContent || "").replace(/\s+/g, " ").trim();
  }

  function labelOf(element) {
    const aria = element.getAttribute("aria-label");
    return String(aria !== null && aria.trim() !== "" ? aria : textOf(element)).replace(/\s+/g, " ").trim();
  }

  // The identity a link points at, or null.
  function profilePath(link) {
    let address;
    try {
      address = new URL(link.getAttribute("href") || "", location.href);
    } catch {
      return null;
    }
    if (address.protocol !== "https:" || address.port !== "" || !hosts.includes(address.hostname)) return null;
    if (platform === "facebook" && address.pathname === "/profile.php") {
      const id = address.searchParams.get("id");
      return id !== null && /^[0-9]+$/.test(id) ? "profile:" + id : null;
    }
    const match = /^\/(@?[A-Za-z0-9._-]+)\/?$/.exec(address.pathname);
    if (!match || RESERVED.has(match[1].toLowerCase())) return null;
    return match[1];
  }

  function pathOf(link) {
    try {
      const address = new URL(link.getAttribute("href") || "", location.href);
      return hosts.includes(address.hostname) ? address.pathname : null;
    } catch {
      return null;
    }
  }

  function onLoginScreen() {
    const segments = location.pathname.toLowerCase().split("/").filter(Boolean);
    if (segments.some((segment) => LOGIN_SEGMENTS.has(segment))) return true;
    if (/^\/accounts\/password(\/|$)/i.test(location.pathname)) return true;
    const strict = platform === "facebook" || platform === "instagram";
    if (all('input[type="password"]').some((field) => !strict || visible(field))) return true;
    if (!strict) return false;
    return all("input").some((field) => {
      if (!visible(field)) return false;
      const names = [field.name, field.id, field.getAttribute("autocomplete"), field.getAttribute("aria-label")]
        .join(" ")
        .toLowerCase();
      return /one-time-code|one_time|onetime|otp|approvals?[_ -]?code|security[_ -]?code|verification[_ -]?code/.test(names);
    });
  }

  // --- Instagram ---

  function boxOf(link) {
    if (shown(link) && visible(link)) return link.getBoundingClientRect();
    if (getComputedStyle(link).display !== "contents") return null;
    const inner = all("img, svg, span", link).find((element) => visible(element));
    return inner ? inner.getBoundingClientRect() : null;
  }

  function instagramLinkKind(link) {
    const path = pathOf(link);
    if (path === null) return null;
    if (path === "/") return "home";
    if (/^\/(direct|explore|reels)(\/|$)/.test(path)) return "secondary";
    return null;
  }

  function lineUp(a, b) {
    return Math.abs(a.left - b.left) <= 24 || Math.abs((a.top + a.bottom) / 2 - (b.top + b.bottom) / 2) <= 16;
  }

  function instagram() {
    const links = all("a[href]");
    const kinds = new Map();
    for (const link of links) {
      const kind = instagramLinkKind(link);
      if (kind !== null && boxOf(link) !== null) kinds.set(link, kind);
    }
    for (const kind of kinds.values()) {
      if (kind === "home") layout.homeLinks += 1;
      else layout.secondaryLinks += 1;
    }
    const identities = [];
    for (const link of links) {
      const identity = profilePath(link);
      if (identity === null) continue;
      const box = boxOf(link);
      if (box === null) continue;
      layout.boxedLinks += 1;
      const pictured = link.querySelector("img, svg") !== null;
      if (pictured) layout.avatarLinks += 1;
      if (!pictured && !link.hasAttribute("aria-label")) continue;
      const labelled = PROFILE_WORDS.test([labelOf(link), ...all("img", link).map((img) => img.alt || "")].join(" "));
      if (labelled) layout.profileLabels += 1;
      diagnostic.navigation_candidates += 1;
      const outsideMain = link.closest('main, [role="main"]') === null;
      let navigation = link.closest("nav") !== null && labelled;
      for (let node = link.parentElement; node && !navigation; node = node.parentElement) {
        const inside = [...kinds].filter(([other]) => node.contains(other));
        const homes = inside.filter(([, kind]) => kind === "home").map(([other]) => boxOf(other));
        const seconds = inside.filter(([, kind]) => kind === "secondary").map(([other]) => boxOf(other));
        if (homes.length === 0 || seconds.length === 0) continue;
        const area = node.getBoundingClientRect();
        if (node.tagName === "NAV" || area.width < 450 || area.height < 180) navigation = true;
        else if ((labelled || outsideMain) && homes.some((b) => lineUp(b, box)) && seconds.some((b) => lineUp(b, box))) {
          navigation = true;
        }
      }
      if (navigation) identities.push(identity);
    }
    if (settle(unique(identities, false), "account_navigation")) return;
    if (/^\/accounts\/edit\/?$/.test(location.pathname)) {
      const field = all('input[name="username"], input#pepUsername, input[autocomplete="username"]').find(visible);
      const name = field ? String(field.value).trim() : "";
      if (/^[A-Za-z0-9._]{1,30}$/.test(name)) {
        found(name, "own_account_settings");
        return;
      }
    }
    diagnostic.code = "INSTAGRAM_NAVIGATION_NOT_FOUND";
  }

  // --- Facebook ---

  // The object text starting at `start` (an opening brace), or null.
  function objectAt(text, start) {
    let depth = 0;
    let quoted = false;
    const end = Math.min(text.length, start + VIEWER_OBJECT_LIMIT);
    for (let i = start; i < end; i += 1) {
      const c = text[i];
      if (quoted) {
        if (c === "\\") i += 1;
        else if (c === '"') quoted = false;
      } else if (c === '"') quoted = true;
      else if (c === "{") depth += 1;
      else if (c === "}") {
        depth -= 1;
        if (depth === 0) return text.slice(start, i + 1);
      }
    }
    return null;
  }

  function viewerRecords() {
    const records = [];
    let budget = VIEWER_READ_LIMIT;
    for (const script of all('script[type="application/json"]')) {
      if (budget <= 0) break;
      let text = script.textContent || "";
      if (text.length > budget) text = text.slice(0, budget);
      budget -= text.length;
      VIEWER_MARKER.lastIndex = 0;
      let match;
      while ((match = VIEWER_MARKER.exec(text)) !== null) {
        const objectText = objectAt(text, match.index + match[0].length - 1);
        if (objectText === null) continue;
        try {
          records.push(JSON.parse(objectText));
        } catch {
          // not a record
        }
      }
    }
    return records;
  }

  const FACEBOOK_ID = /^[1-9][0-9]{4,30}$/;

  function facebook() {
    const records = viewerRecords();
    diagnostic.viewer_record = records.length > 0;
    if (records.length > 0) {
      const kept = new Map();
      let switched = false;
      for (const record of records) {
        if (record === null || typeof record !== "object" || Array.isArray(record)) continue;
        const userId = record.USER_ID;
        if (typeof userId !== "string" || !FACEBOOK_ID.test(userId)) continue;
        if (record.IS_MESSENGER_CALL_GUEST_USER === true || record.IS_WORK_MESSENGER_CALL_GUEST_USER === true) continue;
        const accountId = record.ACCOUNT_ID === undefined || record.ACCOUNT_ID === null ? userId : record.ACCOUNT_ID;
        if (typeof accountId !== "string" || !FACEBOOK_ID.test(accountId)) continue;
        let name = "";
        if (record.NAME !== undefined && record.NAME !== null) {
          if (typeof record.NAME !== "string" || record.NAME.length > 150 || /[\u0000-\u001f\u007f-\u009f]/.test(record.NAME)) continue;
          name = record.NAME.trim();
        }
        if (accountId !== userId && name === "") {
          switched = true;
          continue;
        }
        kept.set(userId, { name, kind: accountId === userId ? "profile" : "switched_profile" });
      }
      if (kept.size > 1) {
        diagnostic.code = "AMBIGUOUS_ACCOUNT_CONTROL";
      } else if (switched) {
        diagnostic.code = "FACEBOOK_SWITCH_UNVERIFIED";
      } else if (kept.size === 1) {
        const [[userId, record]] = [...kept];
        found("profile:" + userId, "current_viewer_record");
        result.display_name = record.name;
        result.identity_kind = record.kind;
      } else {
        diagnostic.code = "FACEBOOK_VIEWER_UNVERIFIED";
      }
      return;
    }

    const profileLinks = all("a[href]").filter(
      (link) => FACEBOOK_PROFILE_LABELS.has(labelOf(link).toLowerCase()) && visible(link) && profilePath(link) !== null,
    );
    diagnostic.navigation_candidates = profileLinks.length;
    if (settle(unique(profileLinks.map(profilePath), false), "account_navigation")) return;

    const expanded = all('[aria-expanded="true"]').some((control) =>
      FACEBOOK_MENU_LABELS.has(labelOf(control).toLowerCase()),
    );
    if (expanded) {
      const menus = all('[role="menu"], [role="dialog"]').filter(visible);
      const inMenus = all("a[href]").filter((link) => menus.some((menu) => menu.contains(link)) && visible(link));
      const identities = inMenus.map(profilePath).filter((identity) => identity !== null);
      if (settle(unique(identities, false), "own_account_menu")) return;
    }
    diagnostic.code = "FACEBOOK_ACCOUNT_MENU_NOT_FOUND";
  }

  // --- YouTube ---

  const HANDLE = /^@[^\s/@?#]{1,100}$/;

  function youtube() {
    const containers = all("ytd-active-account-header-renderer, ytd-multi-page-menu-renderer").filter(visible);
    if (location.hostname === "studio.youtube.com") {
      for (const menu of all('[role="menu"], [role="dialog"], [role="listbox"], tp-yt-paper-listbox, ytcp-popup-container')) {
        if (!visible(menu)) continue;
        const text = textOf(menu).toLowerCase();
        if (YOUTUBE_SIGN_OUT.some((w) => text.includes(w)) && YOUTUBE_SWITCH.some((w) => text.includes(w))) {
          containers.push(menu);
        }
      }
    }
    const handles = [];
    for (const container of containers) {
      const lines = String(container.innerText || "").split("\n");
      for (const element of all('#channel-handle, [id*="handle"], [class*="handle"], span', container)) {
        if (visible(element)) lines.push(textOf(element));
      }
      for (const link of all("a[href]", container)) {
        if (visible(link)) lines.push(profilePath(link) || "");
      }
      for (const line of lines) {
        const handle = line.trim();
        if (HANDLE.test(handle)) handles.push(handle);
      }
    }
    diagnostic.navigation_candidates = containers.length;
    settle(unique(handles, false), "active_account_menu");
  }

  // --- TikTok ---

  function tiktok() {
    if (/^\/tiktokstudio(\/|$)/.test(location.pathname)) {
      const menus = all('header, [role="menu"], [data-e2e*="header" i], [class*="header-menu" i]');
      const identities = all("a[href]")
        .filter((link) => menus.some((menu) => menu.contains(link)) && visible(link))
        .map(profilePath)
        .filter((identity) => identity !== null && /^@[A-Za-z0-9._]{1,30}$/.test(identity));
      diagnostic.navigation_candidates = identities.length;
      if (settle(unique(identities, false), "studio_account_menu")) return;
    }
    const navigation = all('a[data-e2e="nav-profile"], nav a[href]').filter(visible);
    const identities = navigation
      .filter((link) => link.getAttribute("data-e2e") === "nav-profile" || PROFILE_WORDS.test(labelOf(link)))
      .map(profilePath)
      .filter((identity) => identity !== null && identity.startsWith("@"));
    diagnostic.navigation_candidates += identities.length;
    settle(unique(identities, false), "account_navigation");
  }

  // --- X ---

  const POST = 'article, [data-testid="tweet"]';
  const AVATAR = '[data-testid^="UserAvatar-Container-"]';

  function composerIdentity(composer) {
    let node = composer.parentElement;
    for (let level = 0; node && level < 9; level += 1, node = node.parentElement) {
      if (node.querySelector(POST) !== null) return null;
      const avatars = all(AVATAR, node).filter(visible);
      if (avatars.length === 0) continue;
      if (avatars.length > 1) return null;
      const name = avatars[0].getAttribute("data-testid").slice("UserAvatar-Container-".length);
      if (!/^[A-Za-z0-9_]{1,15}$/.test(name)) return null;
      const paths = unique(all("a[href]", avatars[0]).map(profilePath).filter((p) => p !== null), true);
      return paths.length === 1 && paths[0].toLowerCase() === name.toLowerCase() ? paths[0] : null;
    }
    return null;
  }

  function twitter() {
    const identities = all('a[data-testid="AppTabBar_Profile_Link"]')
      .filter(visible)
      .map(profilePath)
      .filter((identity) => identity !== null);
    for (const composer of all('[data-testid^="tweetTextarea_"]:not([data-testid$="_label"])')) {
      if (!visible(composer) || composer.closest(POST) !== null) continue;
      const identity = composerIdentity(composer);
      if (identity !== null) identities.push(identity);
    }
    diagnostic.navigation_candidates = identities.length;
    settle(unique(identities, true), "account_navigation_or_composer");
  }

  if (!hosts.includes(location.hostname)) {
    diagnostic.code = "WRONG_SITE";
    return answer();
  }
  if (onLoginScreen()) {
    diagnostic.code = "LOGIN_OR_VERIFICATION_SCREEN";
    return answer();
  }
  const rules = { instagram, facebook, youtube, tiktok, twitter };
  rules[platform]();
  return answer();
}
