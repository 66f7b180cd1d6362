// Runs in a social site's page: one step of a publication (composer, media hand-over, caption and settings, the single press, the receipt).
async function publicationPage(action, job, extra, inApplication) {
  const TEXTS = {
    failed: "The platform step failed.",
    unsupported: "Unsupported publication operation.",
    changedSite: "The publishing tab changed websites.",
    login: "Complete the platform login or verification in this tab, then review the job in Helmsman.",
    tiktokTryAgain: "TikTok could not load the video editor. Its page shows “Try again”. This job has stopped; nothing was published.",
    anotherPost: "Another post is already being prepared in this tab.",
    reloaded: "The page was reloaded during production. Inspect the platform before retrying.",
    tiktokIntro: "Closing TikTok’s introductory setup.",
    tiktokUnsaved: "TikTok has an unfinished edit. Save it or choose Discard / Verwerfen in that tab, then retry this post in Helmsman. No new video was uploaded.",
    instagramWaitPost: "Waiting for Instagram’s Post option or upload window.",
    waitComposer: "Waiting for the platform composer.",
    noUploadWindow: "The active upload window is unavailable. No file was transferred.",
    noUniqueComposerField: "A unique media upload field was not found inside the active composer.",
    nativeAlready: "Native media selection was already started. Inspect the composer before retrying.",
    instagramNoSelect: "Instagram’s Select from computer control is unavailable.",
    noUniqueField: "A unique media upload field was not found. Leave the tab open for review.",
    nativeChanged: "The native upload field changed.",
    nativeNotStarted: "Native media selection was not started.",
    invalidTransfer: "Invalid media transfer.",
    tooLarge: "The media exceeds its approved size.",
    interrupted: "Media upload interrupted.",
    integrity: "The media integrity check failed.",
    noHandoff: "No media handoff was made.",
    tiktokNotAccepted: "TikTok still shows Select video. The video has not been accepted.",
    tiktokWaitPreview: "Waiting for TikTok’s video preview and details.",
    facebookWaitPreview: "Waiting for Facebook’s media preview.",
    instagramRecheck: "Rechecking the selected video with Instagram’s upload handler.",
    instagramNotAccepted: "Instagram still shows Select from computer. The video has not been accepted.",
    instagramWaitAccept: "Waiting for Instagram to accept the video.",
    instagramWaitPreview: "Waiting for Instagram’s video preview.",
    notUploaded: "The approved media has not been uploaded.",
    captionRetry: "Replacing the incomplete caption after the editor settled.",
    captionNotRetained: "The platform did not retain the exact approved caption after native text entry.",
    textNotRetained: "The platform did not retain the exact approved text.",
    editorIgnored: "The caption editor did not accept the approved text.",
    noTextField: "The platform text field is unavailable.",
    instagramProcessing: "Waiting for Instagram to finish processing the uploaded media.",
    tiktokWaitDetails: "Waiting for TikTok’s video details form.",
    facebookLabelChanged: "Facebook’s AI label changed before publication.",
    waitUpload: "Waiting for the media upload to finish.",
    facebookTooMany: "Facebook showed too many publication steps. Inspect its current screen before continuing.",
    facebookEarlier: "Facebook returned to an earlier publication screen.",
    facebookStuck: "Facebook did not advance after two Next attempts. Nothing was published.",
    facebookReview: "Reviewing Facebook’s final publication settings.",
    waitSettings: "Waiting for upload processing and required post settings.",
    noPermit: "A unique publication permit is required.",
    captionChanged: "The caption changed after approval.",
    noPublish: "The final publish control is no longer available.",
    notSubmitted: "Publication was not submitted from this job.",
    noReceipt: "The platform has not returned a confirmed post link yet.",
  };
  const HOSTS = {
    instagram: ["www.instagram.com"],
    facebook: ["www.facebook.com"],
    twitter: ["x.com"],
    tiktok: ["www.tiktok.com", "tiktok.com"],
    youtube: ["studio.youtube.com"],
  };
  const MAX_ERROR = 340;
  const MAX_CHUNK_CHARS = 750000;
  const MAX_MEDIA_BYTES = 52428800;
  const MAX_DIAGNOSTIC = 4200;
  const TIKTOK_SELECT_WAIT = 30000;
  const INSTAGRAM_RECHECK_AFTER = 20000;
  const INSTAGRAM_SELECT_WAIT = 120000;
  const FACEBOOK_SETTLE = 1000;
  const FACEBOOK_NEXT_WAIT = 10000;
  const FACEBOOK_MAX_SCREENS = 4;
  const LOGIN_SEGMENTS = new Set(["login", "signin", "challenge", "checkpoint", "two_factor"]);
  const BUTTONS = 'button, [role="button"], a[href], [role="link"], ytcp-button, ytcp-icon-button, tp-yt-paper-button, ytcp-button-shape';
  const DIALOGS = '[role="dialog"], dialog[open], [aria-modal="true"]';
  const EDITABLE = '[contenteditable="true"], [contenteditable="plaintext-only"], [contenteditable=""]';
  const PROGRESS = '[role="progressbar"], progress';
  const NAMES = {
    share: ["Share", "Teilen"],
    post: ["Post", "Posten", "Veröffentlichen"],
    facebookShare: ["Share", "Teilen", "Share now", "Jetzt teilen"],
    next: ["Next", "Weiter"],
    instagramPostItem: ["Post", "Beitrag"],
    instagramCreate: ["Create", "New post", "Erstellen", "Neuer Beitrag"],
    instagramSelect: ["Select from computer", "Vom Computer auswählen", "Vom Computer aus auswählen", "Dateien auswählen"],
    facebookCreate: ["Create post", "Beitrag erstellen"],
    youtubeUpload: ["Upload videos", "Videos hochladen"],
    youtubeCreate: ["Create", "Erstellen"],
    tiktokSelect: ["Select video", "Video auswählen", "Choose video"],
    tiktokTryAgain: ["Try again", "Erneut versuchen"],
    tiktokIntro: ["Cancel", "Abbrechen", "Got it", "Verstanden"],
    discard: ["Discard", "Verwerfen"],
    ok: ["OK"],
    remove: ["Remove", "Entfernen", "Remove video", "Remove photo", "Video entfernen", "Foto entfernen"],
    more: ["Show more", "Attributes", "Mehr anzeigen", "Attribute"],
    advanced: ["Advanced settings", "Erweiterte Einstellungen", "Show more", "Mehr anzeigen"],
    turnOn: ["Turn on", "Aktivieren", "Einschalten"],
    aiLabelOff: ["AI label off", "KI-Label aus"],
    aiLabelOn: ["AI label on", "KI-Label an"],
    back: ["Back", "Zurück"],
  };
  const FACEBOOK_PROMPTS = /^(what's on your mind|what’s on your mind|was machst du gerade|woran denkst du|was gibt'?s neues)/i;
  const DRAG_PROMPT = /drag (photos|videos|photos and videos) here|fotos und videos hierher ziehen|hierher ziehen/i;
  const SOMETHING_WRONG = /something went wrong|etwas ist schiefgelaufen|etwas ist schiefgegangen/i;
  const TIKTOK_INTRO = /automatic content checks|automatische inhaltsprüfung|phone preview|handyvorschau|new editing features|neue bearbeitungsfunktionen/i;
  const UNSAVED = /unfinished edit|unsaved (edit|changes)|continue editing|nicht gespeicherte|unvollständige bearbeitung/i;
  const REELS_NOTICE = /video posts are now shared as reels|videobeiträge werden jetzt als reels geteilt/i;
  const AI_LABELS = /ai-generated content|add ai label|ai-generated|ki-generierte inhalte|ki-label hinzufügen|ai label|ki-label|ai-generated/i;
  const ALTERED = /altered content|altered or synthetic|synthetic content|veränderte inhalte|veränderte oder synthetische/i;
  const SUCCESS_EN = /\b(post|posts|reel|reels|video|videos|tweet|tweets)\b[^.!]*\b(shared|published|posted|sent|uploaded)\b/i;
  const SUCCESS_DE = /\b(beitrag|reel|video|post|tweet)\b[^.!]*\b(geteilt|veröffentlicht|gepostet|gesendet|hochgeladen)\b/i;
  const SHARED_DIALOG = /^(your )?(reel|post) (has been|was) shared[.!]?$|^(dein|ihr) (reel|beitrag) wurde geteilt[.!]?$/i;
  const POST_FORMS = {
    instagram: (u) => /^(www\.)?instagram\.com$/.test(u.hostname) && /^\/([A-Za-z0-9._]+\/)?(p|reel|reels)\/[A-Za-z0-9_-]+\/?$/.test(u.pathname),
    facebook: (u) =>
      /^(www\.)?facebook\.com$/.test(u.hostname) &&
      (/^\/[A-Za-z0-9.\-]+\/posts\/[A-Za-z0-9]+\/?$/.test(u.pathname) || /^\/reel\/\d+\/?$/.test(u.pathname) || /^\/[A-Za-z0-9.\-]+\/videos\/\d+\/?$/.test(u.pathname)),
    twitter: (u) => /^(www\.)?(x|twitter)\.com$/.test(u.hostname) && /^\/[A-Za-z0-9_]{1,15}\/status\/\d+\/?$/.test(u.pathname),
    tiktok: (u) => u.hostname === "www.tiktok.com" && /^\/@[A-Za-z0-9._]+\/video\/\d+\/?$/.test(u.pathname),
    youtube: (u) =>
      (u.hostname === "youtu.be" && /^\/[A-Za-z0-9_-]{11}$/.test(u.pathname)) ||
      (u.hostname === "www.youtube.com" && u.pathname === "/watch" && /^[A-Za-z0-9_-]{11}$/.test(u.searchParams.get("v") || "")),
  };

  const payload = (job && job.payload) || {};
  const platform = payload.platform;
  const media = Array.isArray(payload.media) && payload.media.length > 0 ? payload.media[0] : null;
  const caption = typeof payload.caption === "string" ? payload.caption : "";
  const settings = payload.settings || {};
  const now = Date.now();

  function fail(text) {
    throw new Error(text);
  }

  function clean(text) {
    return String(text == null ? "" : text).replace(/\r/g, "").replace(/\u00a0/g, " ").trim();
  }

  function collapse(text) {
    return clean(text).replace(/\s+/g, " ");
  }

  function all(selector, root) {
    return Array.from((root || document).querySelectorAll(selector));
  }

  function uuid() {
    return crypto.randomUUID().toLowerCase();
  }

  function rendered(element) {
    if (!element || !element.isConnected) return false;
    for (let node = element; node && node.nodeType === 1; node = node.parentElement) {
      if (node.getAttribute("aria-hidden") === "true" || node.hasAttribute("inert")) return false;
      const style = getComputedStyle(node);
      if (style.display === "none" || Number(style.opacity) === 0) return false;
    }
    const style = getComputedStyle(element);
    if (style.visibility === "hidden" || style.visibility === "collapse") return false;
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  }

  function inViewport(element) {
    const box = element.getBoundingClientRect();
    return box.bottom > 0 && box.right > 0 && box.top < innerHeight && box.left < innerWidth;
  }

  function visible(element) {
    if (!rendered(element)) return false;
    return platform === "instagram" || platform === "facebook" ? inViewport(element) : true;
  }

  function enabled(element) {
    if (!visible(element)) return false;
    if (element.disabled || element.hasAttribute("disabled")) return false;
    return element.getAttribute("aria-disabled") !== "true";
  }

  function label(element) {
    const aria = element.getAttribute("aria-label");
    if (aria && clean(aria)) return collapse(aria);
    const ids = element.getAttribute("aria-labelledby");
    if (ids) {
      const text = ids.split(/\s+/).map((id) => document.getElementById(id)).filter(Boolean).map((node) => node.textContent).join(" ");
      if (clean(text)) return collapse(text);
    }
    return collapse(element.textContent);
  }

  function innermost(elements) {
    return elements.filter((element) => !elements.some((other) => other !== element && element.contains(other)));
  }

  function controls(names, root) {
    const wanted = new Set(names);
    return innermost(all(BUTTONS, root).filter((element) => enabled(element) && wanted.has(label(element))));
  }

  function control(names, root) {
    const found = controls(names, root);
    return found.length === 1 ? found[0] : null;
  }

  function press(element) {
    element.click();
  }

  function dialogs() {
    return innermost(all(DIALOGS).filter(visible));
  }

  function editable(element) {
    return element.isContentEditable || element.matches(EDITABLE);
  }

  function uploadElements(root) {
    return (
      all('input[type="file"], video, canvas, img[src^="blob:"], textarea, [role="textbox"]', root).length > 0 ||
      DRAG_PROMPT.test(root.textContent || "") ||
      controls(NAMES.instagramSelect, root).length > 0
    );
  }

  function composerDialog() {
    if (platform === "instagram") {
      const found = dialogs().filter(uploadElements);
      return found.length === 1 ? found[0] : null;
    }
    if (platform === "facebook") {
      const found = dialogs();
      const withEditor = found.filter((d) => all('[role="textbox"]', d).some((box) => editable(box) && visible(box)));
      if (withEditor.length > 0) return withEditor[0];
      return found.length === 1 ? found[0] : null;
    }
    return null;
  }

  function uploadArea() {
    return platform === "instagram" || platform === "facebook" ? composerDialog() : document.body;
  }

  function captionField() {
    if (platform === "instagram") {
      const dialog = composerDialog();
      return dialog ? all('textarea, [role="textbox"]', dialog).find(visible) || null : null;
    }
    if (platform === "facebook") {
      const dialog = composerDialog();
      return dialog ? all('[role="textbox"]', dialog).find((box) => editable(box) && visible(box)) || null : null;
    }
    if (platform === "twitter") {
      return (
        all('[data-testid="tweetTextarea_0"], textarea[aria-label], [role="textbox"][contenteditable="true"]').find(rendered) || null
      );
    }
    if (platform === "tiktok") {
      return all('[contenteditable="true"]').find((box) => rendered(box) && !box.closest("header")) || null;
    }
    if (platform === "youtube") {
      return (
        all('#description-textarea #textbox, #description-container [contenteditable="true"], [aria-label^="Tell viewers"]').find(rendered) ||
        null
      );
    }
    return null;
  }

  function titleField() {
    return all('#title-textarea #textbox, #title-textarea [contenteditable="true"]').find(rendered) || null;
  }

  function fieldText(element) {
    if (!element) return "";
    if ("value" in element && (element.tagName === "TEXTAREA" || element.tagName === "INPUT")) return clean(element.value);
    return clean(element.innerText);
  }

  function nextControl() {
    const dialog = composerDialog();
    return dialog ? control(NAMES.next, dialog) : null;
  }

  function publishControl() {
    if (platform === "instagram") {
      const dialog = composerDialog();
      return dialog ? control(NAMES.share, dialog) : null;
    }
    if (platform === "facebook") {
      const dialog = composerDialog();
      if (!dialog) return null;
      const names = NAMES.post.slice();
      if (state && state.facebookReviewEntered && !nextControl()) names.push(...NAMES.facebookShare);
      return control(names, dialog);
    }
    if (platform === "twitter") {
      return all('[data-testid="tweetButtonInline"], [data-testid="tweetButton"]').find(enabled) || null;
    }
    if (platform === "tiktok") return control(NAMES.post);
    if (platform === "youtube") return all("#done-button").find(enabled) || null;
    return null;
  }

  function progressUnfinished(root) {
    return all(PROGRESS, root || document).some((bar) => {
      if (!rendered(bar)) return false;
      const value = Number(bar.tagName === "PROGRESS" ? bar.value : bar.getAttribute("aria-valuenow"));
      const max = Number(bar.tagName === "PROGRESS" ? bar.max : bar.getAttribute("aria-valuemax") || 100);
      return !Number.isFinite(value) || value < max;
    });
  }

  function fileFields(root) {
    const type = media ? String(media.mime || "") : "";
    const major = type.split("/")[0];
    const extension = major === "video" ? ".mp4" : major === "image" ? ".jpg" : "";
    return all('input[type="file"]', root).filter((field) => {
      if (field.disabled) return false;
      const accept = String(field.getAttribute("accept") || "").split(",").map((part) => part.trim().toLowerCase()).filter(Boolean);
      if (accept.length === 0 || accept.includes("*")) return true;
      return accept.some((entry) => entry === type || entry === `${major}/*` || entry === extension || (major === "image" && entry === ".jpeg"));
    });
  }

  function normalLink(href) {
    try {
      const url = new URL(href, location.href);
      url.hash = "";
      if (platform !== "youtube") url.search = "";
      return url;
    } catch {
      return null;
    }
  }

  function pageLinks() {
    return all("a[href]").map((link) => normalLink(link.getAttribute("href"))).filter(Boolean).map(String);
  }

  function tiktokSelectArea() {
    const area = all('[data-e2e="select_video_container"], [data-e2e="upload-card"], [class*="upload-card" i], [class*="select-video" i]').find(visible);
    if (area) return area;
    const button = control(NAMES.tiktokSelect);
    return button ? button.closest("div") || button : null;
  }

  function marker(element, attribute, value) {
    all(`[${attribute}]`).forEach((node) => node.removeAttribute(attribute));
    element.setAttribute(attribute, value);
    return value;
  }

  // Puts a text into a field the page owns and reads it back.
  function fillText(field, text, { paste } = {}) {
    field.focus();
    if (field.tagName === "TEXTAREA" || field.tagName === "INPUT") {
      const prototype = field.tagName === "TEXTAREA" ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(prototype, "value").set.call(field, text);
      field.dispatchEvent(new Event("input", { bubbles: true }));
      field.dispatchEvent(new Event("change", { bubbles: true }));
      if (fieldText(field) !== clean(text)) fail(TEXTS.textNotRetained);
      return;
    }
    const before = fieldText(field);
    const selection = getSelection();
    selection.removeAllRanges();
    const range = document.createRange();
    range.selectNodeContents(field);
    selection.addRange(range);
    if (paste) {
      const data = new DataTransfer();
      data.setData("text/plain", text);
      field.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      const after = fieldText(field);
      if (after === clean(text)) return;
      if (after === before) fail(TEXTS.editorIgnored);
      fail(TEXTS.textNotRetained);
    }
    document.execCommand("insertText", false, text);
    if (fieldText(field) !== clean(text)) fail(TEXTS.textNotRetained);
  }

  function findSwitch(pattern, root) {
    return (
      all('[role="switch"], input[type="checkbox"], [role="checkbox"]', root || document).find((element) => {
        // A styled switch hides its check box behind a rendered label.
        const labelShown = element.tagName === "INPUT" && Array.from(element.labels || []).some(rendered);
        if (!rendered(element) && !labelShown) return false;
        const texts = [element.getAttribute("aria-label") || ""];
        if (element.labels) texts.push(...Array.from(element.labels).map((l) => l.textContent));
        let node = element.parentElement;
        for (let depth = 0; node && depth < 3; depth += 1, node = node.parentElement) texts.push(node.textContent || "");
        return texts.some((text) => pattern.test(collapse(text)));
      }) || null
    );
  }

  function switchOn(element) {
    if (element.tagName === "INPUT") return element.checked;
    return element.getAttribute("aria-checked") === "true";
  }

  function choose(name) {
    const found = all(`tp-yt-paper-radio-button[name="${name}"], input[type="radio"][name="${name}"], [role="radio"][name="${name}"], input[type="radio"][value="${name}"]`).find(rendered);
    if (!found) return false;
    const checked = found.tagName === "INPUT" ? found.checked : found.getAttribute("aria-checked") === "true";
    if (!checked) press(found);
    return true;
  }

  function chooseYesNo(yes) {
    const headings = all('h1, h2, h3, h4, [role="heading"], legend, .label, [class*="title" i]').filter((h) => ALTERED.test(collapse(h.textContent)));
    for (const heading of headings) {
      for (let group = heading.parentElement; group && group !== document.body; group = group.parentElement) {
        const radios = all('tp-yt-paper-radio-button, input[type="radio"], [role="radio"]', group);
        if (radios.length === 0) continue;
        const yesChoices = radios.filter((r) => /^(yes|ja)$/i.test(label(r) || (r.labels && r.labels[0] ? collapse(r.labels[0].textContent) : "")));
        const noChoices = radios.filter((r) => /^(no|nein)$/i.test(label(r) || (r.labels && r.labels[0] ? collapse(r.labels[0].textContent) : "")));
        if (yesChoices.length === 1 && noChoices.length === 1) {
          const target = yes ? yesChoices[0] : noChoices[0];
          const checked = target.tagName === "INPUT" ? target.checked : target.getAttribute("aria-checked") === "true";
          if (!checked) press(target);
          return true;
        }
        break;
      }
    }
    return choose(yes ? "VIDEO_HAS_ALTERED_CONTENT_YES" : "VIDEO_HAS_ALTERED_CONTENT_NO");
  }

  function loginPage() {
    if (location.pathname.split("/").some((segment) => LOGIN_SEGMENTS.has(segment.toLowerCase()))) return true;
    return all('input[type="password"], input[autocomplete="one-time-code"]').some(rendered);
  }

  function screenKey(dialog) {
    const headings = all('h1, h2, h3, [role="heading"]', dialog).filter(visible).map((h) => collapse(h.textContent)).filter(Boolean);
    const labels = innermost(all(BUTTONS, dialog).filter(visible)).map(label).filter(Boolean).sort();
    return JSON.stringify({ caption: Boolean(captionField()), headings, controls: labels });
  }

  function successContainers() {
    return all('[role="alert"], [role="status"], [aria-live="polite"], [aria-live="assertive"], ' + DIALOGS).filter(
      (node) => rendered(node) && all(`textarea, [role="textbox"], ${EDITABLE}`, node).length === 0,
    );
  }

  function isSuccess(container) {
    const value = collapse(container.textContent);
    if (SUCCESS_EN.test(value) || SUCCESS_DE.test(value)) return true;
    return [container].concat(all("*", container)).some((node) => collapse(node.textContent) === "Published");
  }

  function diagnostics() {
    const dialog = composerDialog();
    const area = dialog || document.body;
    const field = captionField();
    const text = (node) => collapse(node.textContent).slice(0, 160);
    const buttons = innermost(all(BUTTONS, area).filter(rendered));
    const result = {
      headings: all('h1, h2, h3, [role="heading"]', area).filter(rendered).map(text).filter(Boolean),
      path: location.pathname.slice(0, 200),
      editorError: all('[role="alert"]', area).filter(rendered).map(text).filter(Boolean).join(" ").slice(0, 300) || null,
      viewport: { width: innerWidth, height: innerHeight, scrollY: Math.round(scrollY) },
      offscreenControls: buttons.filter((b) => !inViewport(b)).map(label).filter(Boolean),
      sections: all('section, fieldset, [role="group"], [role="region"]', area).filter(rendered).map(text).filter(Boolean),
      controls: buttons.filter(inViewport).map(label).filter(Boolean).slice(0, 12),
      nextControls: controls(NAMES.next, area).length,
      mediaState: {
        uploaded: Boolean(state && state.uploaded),
        previews: all('video, img[src^="blob:"], canvas', area).filter(rendered).length,
        progress: progressUnfinished(area),
      },
      transferMode: state ? state.transferMode || null : null,
      captionReadback: null,
      preparation: state
        ? {
            captionSet: Boolean(state.captionSet),
            titleSet: Boolean(state.titleSet),
            disclosureSet: Boolean(state.disclosureSet),
            ready: Boolean(state.ready),
            clicked: Boolean(state.clicked),
          }
        : null,
      nextNavigation: null,
      confirmations: successContainers().map(text).filter(Boolean),
      alerts: all('[role="alert"], [role="status"]').filter(rendered).map(text).filter(Boolean),
      fileInputs: all('input[type="file"]').map((input) => ({
        accept: String(input.getAttribute("accept") || "").slice(0, 80),
        files: input.files ? input.files.length : 0,
        inDialog: Boolean(input.closest(DIALOGS)),
        marked: input.hasAttribute("data-quorlenix-native-upload"),
      })),
      fields: all('textarea, input:not([type="file"]):not([type="hidden"]), [role="textbox"], [contenteditable="true"]', area)
        .filter(rendered)
        .map((node) => ({ tag: node.tagName.toLowerCase(), label: label(node).slice(0, 80), length: fieldText(node).length })),
    };
    if ((platform === "instagram" || platform === "facebook") && field) {
      const value = fieldText(field);
      result.captionReadback = {
        text: value.slice(0, 700),
        length: value.length,
        tag: field.tagName.toLowerCase(),
        editor: field.tagName === "TEXTAREA" ? "textarea" : editable(field) ? "contenteditable" : "other",
        children: Array.from(field.children).slice(0, 20).map((child) => child.tagName.toLowerCase()),
      };
    }
    if (platform === "facebook" && state) {
      result.nextNavigation = {
        stages: (state.facebookNextStages || []).map((stage) => ({ attempts: stage.attempts })),
        reviewEntered: Boolean(state.facebookReviewEntered),
        evidence: state.nativeNextEvidence || null,
      };
    }
    const size = () => JSON.stringify(result).replace(/[^\x00-\x7f]/g, "\\u0000").length;
    for (const key of ["fileInputs", "alerts", "controls", "sections", "fields", "confirmations", "offscreenControls", "headings"]) {
      while (size() > MAX_DIAGNOSTIC && result[key].length > 0) result[key].pop();
    }
    return result;
  }

  let state = window.__quorlenixPublication || null;

  async function run() {
    const hosts = HOSTS[platform];
    if (!hosts || location.protocol !== "https:" || !hosts.includes(location.hostname)) fail(TEXTS.changedSite);
    if (loginPage()) fail(TEXTS.login);
    if (platform === "tiktok" && action !== "diagnostics" && !captionField() && SOMETHING_WRONG.test(document.body.innerText || "") && control(NAMES.tiktokTryAgain)) {
      fail(TEXTS.tiktokTryAgain);
    }
    if (action === "accountMenu") {
      const avatar = all('header img, [data-e2e="profile-icon"], #avatar-btn, [aria-label*="profile" i], [aria-label*="account" i]')
        .map((node) => node.closest(BUTTONS) || node)
        .find(visible);
      if (avatar) press(avatar);
      return { waiting: true };
    }
    if (action === "diagnostics") return diagnostics();
    if (action === "start") {
      if (state && state.id !== job.id && !state.completed) fail(TEXTS.anotherPost);
      if (!state || state.id !== job.id || state.completed) {
        state = { id: job.id, sha: job.payload_sha256, initialLinks: pageLinks(), started: now, steps: 0 };
        window.__quorlenixPublication = state;
      }
      return { started: true };
    }
    const steps = new Set(["composer", "mediaBegin", "nativeBegin", "nativeComplete", "mediaChunk", "mediaEnd", "mediaStatus", "prepare", "submit", "receipt"]);
    if (!steps.has(action)) fail(TEXTS.unsupported);
    if (!state || state.id !== job.id || state.sha !== job.payload_sha256) fail(TEXTS.reloaded);
    state.steps += 1;
    if (platform === "tiktok" && (action === "composer" || action === "prepare" || action === "mediaStatus")) {
      const intro = all(DIALOGS + ', [class*="modal" i]').find((node) => visible(node) && TIKTOK_INTRO.test(node.textContent || ""));
      const close = intro && !(state.dismissedPrompts || []).includes(collapse(intro.textContent).slice(0, 80)) ? control(NAMES.tiktokIntro, intro) : null;
      if (close) {
        state.dismissedPrompts = (state.dismissedPrompts || []).concat(collapse(intro.textContent).slice(0, 80));
        press(close);
        return { waiting: true, message: TEXTS.tiktokIntro };
      }
    }
    return steps_[action]();
  }

  const steps_ = {
    composer() {
      if (platform === "tiktok") {
        const notice = all(DIALOGS + ', [class*="modal" i]').find((node) => visible(node) && UNSAVED.test(node.textContent || ""));
        if (notice && control(NAMES.discard, notice)) fail(TEXTS.tiktokUnsaved);
        if (fileFields().length > 0 || all('input[type="file"]').length > 0) return { ready: true };
      }
      if (platform === "instagram") {
        const dialog = composerDialog();
        if (dialog && (all('input[type="file"]', dialog).length > 0 || DRAG_PROMPT.test(dialog.textContent || ""))) return { ready: true };
        const item = control(NAMES.instagramPostItem, document.querySelector('[role="menu"]') || document);
        if (item && item.closest('[role="menu"], [role="menuitem"], [role="dialog"]')) {
          press(item);
        } else if (!state.composerOpened) {
          const create = controls(NAMES.instagramCreate).concat(all('svg[aria-label="New post"], svg[aria-label="Neuer Beitrag"]').map((svg) => svg.closest(BUTTONS)).filter(Boolean));
          if (create.length > 0) {
            state.composerOpened = true;
            press(create[0]);
          }
        }
        return { waiting: true, message: TEXTS.instagramWaitPost };
      }
      if (platform === "facebook") {
        if (composerDialog() && captionField()) return { ready: true };
        const prompt = innermost(all(BUTTONS).filter((b) => enabled(b) && FACEBOOK_PROMPTS.test(label(b))))[0] || control(NAMES.facebookCreate);
        if (prompt) press(prompt);
      }
      if (platform === "youtube") {
        if (all('input[type="file"]').length > 0) return { ready: true };
        const upload = all("#upload-icon, ytcp-icon-button#upload-icon").find(enabled) || control(NAMES.youtubeUpload);
        if (upload) press(upload);
        else if (!state.composerOpened) {
          const create = control(NAMES.youtubeCreate) || all("#create-icon").find(enabled);
          if (create) {
            state.composerOpened = true;
            press(create);
          }
        }
      }
      if (platform === "twitter") {
        if (captionField()) return { ready: true };
        const button = all('[data-testid="SideNav_NewTweet_Button"], a[href="/compose/post"]').find(enabled);
        if (button && !state.composerOpened) {
          state.composerOpened = true;
          press(button);
        }
      }
      return { waiting: true, message: TEXTS.waitComposer };
    },

    mediaBegin() {
      const area = uploadArea();
      if (!area) fail(TEXTS.noUploadWindow);
      const candidates = fileFields(area);
      if (platform === "instagram" || platform === "facebook") {
        if (candidates.length !== 1) fail(TEXTS.noUniqueComposerField);
        if (state.nativeStarted) fail(TEXTS.nativeAlready);
        let select = null;
        if (platform === "instagram") {
          select = control(NAMES.instagramSelect, area);
          if (!select) fail(TEXTS.instagramNoSelect);
        }
        const value = uuid();
        marker(candidates[0], "data-quorlenix-native-upload", value);
        if (select) marker(select, "data-quorlenix-native-select", value);
        state.input = candidates[0];
        state.transferMode = "native_file";
        state.nativeMarker = value;
        return { ready: true, nativeTarget: value };
      }
      state.chunks = [];
      state.bytes = 0;
      if (platform === "tiktok") {
        const area = tiktokSelectArea();
        if (area) {
          state.transferMode = "drop";
          state.dropTarget = control(NAMES.tiktokSelect, area) || area;
          return { ready: true };
        }
      }
      if (candidates.length !== 1) fail(TEXTS.noUniqueField);
      state.transferMode = "input";
      state.input = candidates[0];
      return { ready: true };
    },

    nativeBegin() {
      const wanted = extra && extra.marker;
      const field = state.input;
      if (
        state.transferMode !== "native_file" || !field || !field.isConnected || state.nativeStarted ||
        typeof wanted !== "string" || wanted !== state.nativeMarker || field.getAttribute("data-quorlenix-native-upload") !== wanted
      ) {
        fail(TEXTS.nativeChanged);
      }
      state.nativeStarted = true;
      return { ready: true };
    },

    nativeComplete() {
      if (!state.nativeStarted) fail(TEXTS.nativeNotStarted);
      if (state.input) state.input.removeAttribute("data-quorlenix-native-upload");
      state.transferredAt = now;
      state.uploaded = false;
      return { transferred: true };
    },

    mediaChunk() {
      if (typeof extra !== "string" || extra.length > MAX_CHUNK_CHARS || !Array.isArray(state.chunks) || state.transferredAt) fail(TEXTS.invalidTransfer);
      let bytes;
      try {
        const binary = atob(extra);
        bytes = new Uint8Array(binary.length);
        for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
      } catch {
        fail(TEXTS.invalidTransfer);
      }
      const total = state.bytes + bytes.length;
      if (!media || total > Number(media.size) || total > MAX_MEDIA_BYTES) fail(TEXTS.tooLarge);
      state.chunks.push(bytes);
      state.bytes = total;
      return { bytes: total };
    },

    async mediaEnd() {
      const target = state.transferMode === "drop" ? state.dropTarget : state.input;
      if (!media || !Array.isArray(state.chunks) || state.bytes !== Number(media.size) || !target || !target.isConnected) fail(TEXTS.interrupted);
      const blob = new Blob(state.chunks, { type: media.mime });
      const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", await blob.arrayBuffer()));
      const hex = Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
      if (hex !== String(media.sha256 || "").toLowerCase()) fail(TEXTS.integrity);
      const file = new File([blob], String(media.name || "media"), { type: media.mime });
      const transfer = new DataTransfer();
      transfer.items.add(file);
      if (state.transferMode === "drop") {
        const box = target.getBoundingClientRect();
        const point = { clientX: box.left + box.width / 2, clientY: box.top + box.height / 2, bubbles: true, cancelable: true, dataTransfer: transfer };
        for (const type of ["dragenter", "dragover", "drop"]) target.dispatchEvent(new DragEvent(type, point));
      } else {
        target.files = transfer.files;
        target.dispatchEvent(new Event("input", { bubbles: true }));
        target.dispatchEvent(new Event("change", { bubbles: true }));
      }
      state.chunks = null;
      state.transferredAt = now;
      state.uploaded = platform !== "instagram" && platform !== "tiktok";
      return { transferred: true, accepted: state.uploaded };
    },

    mediaStatus() {
      if (!state.transferredAt) fail(TEXTS.noHandoff);
      if (state.uploaded) return { accepted: true };
      const since = now - state.transferredAt;
      if (platform === "tiktok") {
        const prompt = tiktokSelectArea();
        if (captionField() && !prompt) return accept();
        if (prompt && since >= TIKTOK_SELECT_WAIT) fail(TEXTS.tiktokNotAccepted);
        return { waiting: true, message: TEXTS.tiktokWaitPreview };
      }
      if (platform === "facebook") {
        const dialog = composerDialog();
        if (dialog && (controls(NAMES.remove, dialog).length > 0 || all('video, img[src^="blob:"], canvas', dialog).some(rendered))) return accept();
        return { waiting: true, message: TEXTS.facebookWaitPreview };
      }
      if (platform === "instagram") {
        const dialog = composerDialog();
        const notice = dialogs().find((d) => REELS_NOTICE.test(d.textContent || ""));
        const ok = notice ? control(NAMES.ok, notice) : null;
        if (ok) {
          press(ok);
          return { waiting: true, message: TEXTS.instagramWaitPreview };
        }
        const prompt = dialog ? control(NAMES.instagramSelect, dialog) || DRAG_PROMPT.test(dialog.textContent || "") : false;
        const shows = dialog && (all('video, img[src^="blob:"], canvas', dialog).some(rendered) || captionField() || nextControl());
        if (!prompt && shows) return accept();
        const busy = dialog ? progressUnfinished(dialog) || all('[role="progressbar"], [data-visualcompletion="loading-state"]', dialog).some(rendered) : false;
        if (prompt && !busy) {
          const field = state.input;
          const file = field && field.isConnected && field.files && field.files.length === 1 ? field.files[0] : null;
          if (
            state.transferMode === "native_file" && !state.inputReconciled && since >= INSTAGRAM_RECHECK_AFTER && file &&
            file.size === Number(media && media.size) && file.type === (media && media.mime)
          ) {
            state.inputReconciled = true;
            field.dispatchEvent(new Event("input", { bubbles: true }));
            field.dispatchEvent(new Event("change", { bubbles: true }));
            return { waiting: true, message: TEXTS.instagramRecheck };
          }
          if (since >= INSTAGRAM_SELECT_WAIT) fail(TEXTS.instagramNotAccepted);
          return { waiting: true, message: TEXTS.instagramWaitAccept };
        }
        return { waiting: true, message: prompt ? TEXTS.instagramWaitAccept : TEXTS.instagramWaitPreview };
      }
      return accept();
    },

    prepare() {
      if (media && !state.uploaded) fail(TEXTS.notUploaded);
      const field = captionField();
      if (platform === "instagram" || platform === "facebook" || platform === "tiktok") {
        if (!field) {
          if (platform === "instagram") {
            const next = nextControl();
            if (next) press(next);
            return { waiting: true, message: TEXTS.instagramProcessing };
          }
          if (platform === "tiktok") return { waiting: true, message: TEXTS.tiktokWaitDetails };
        } else if (!state.captionSet) {
          if (!state.nativeCaptionStarted) {
            state.nativeCaptionStarted = true;
            state.nativeCaptionAttempts = (state.nativeCaptionAttempts || 0) + 1;
            state.captionMarker = marker(field, "data-quorlenix-native-caption", uuid());
            return { waiting: true, nativeCaption: state.captionMarker };
          }
          if (fieldText(field) === clean(caption)) {
            state.captionSet = true;
          } else if (state.nativeCaptionAttempts < 2) {
            state.nativeCaptionAttempts += 1;
            state.captionMarker = marker(field, "data-quorlenix-native-caption", uuid());
            return { waiting: true, nativeCaption: state.captionMarker, message: TEXTS.captionRetry };
          } else {
            fail(TEXTS.captionNotRetained);
          }
        }
      } else if (!state.captionSet || (field && fieldText(field) !== clean(caption))) {
        if (!field) {
          fail(TEXTS.noTextField);
        } else {
          fillText(field, caption, { paste: platform === "twitter" && field.tagName !== "TEXTAREA" });
          state.captionSet = true;
        }
      }
      if (platform === "youtube") return prepareYoutube();
      if (settings.synthetic_media === true && !state.disclosureSet) {
        const waiting = aiLabel();
        if (waiting) return waiting;
      }
      if (platform === "facebook" && state.disclosureSet && controls(NAMES.aiLabelOff).length > 0 && state.facebookDisclosureClosed) {
        fail(TEXTS.facebookLabelChanged);
      }
      if (platform === "facebook") noteFacebookReview();
      const publish = publishControl();
      const area = uploadArea() || document.body;
      if (captionHolds(field) && publish) {
        if (progressUnfinished(area)) return { waiting: true, message: TEXTS.waitUpload };
        state.ready = true;
        return { ready: true };
      }
      if (platform === "facebook" && state.captionSet) {
        const next = nextControl();
        if (next) return facebookNext(next, area);
      }
      return { waiting: true, message: TEXTS.waitSettings };
    },

    submit() {
      if (!extra || extra.permit !== true || !state.ready || state.clicked) fail(TEXTS.noPermit);
      if (!captionHolds(captionField())) fail(TEXTS.captionChanged);
      const publish = publishControl();
      if (!publish) fail(TEXTS.noPublish);
      state.clicked = true;
      state.clickedAt = now;
      press(publish);
      return { submitted: true };
    },

    receipt() {
      if (!state.clicked) fail(TEXTS.notSubmitted);
      const initial = new Set(state.initialLinks || []);
      const form = POST_FORMS[platform];
      const containers = successContainers();
      for (const container of containers) {
        if (!isSuccess(container)) continue;
        for (const link of all("a[href]", container)) {
          const url = normalLink(link.getAttribute("href"));
          if (!url || !form(url)) continue;
          if (platform !== "youtube" && initial.has(String(url))) continue;
          state.completed = true;
          return { post_url: String(url), evidence: "composer_confirmation" };
        }
      }
      if (platform === "instagram" || platform === "facebook") {
        for (const container of containers) {
          if (!container.matches(DIALOGS)) continue;
          const texts = [collapse(container.textContent)].concat(all("*", container).filter(rendered).map((n) => collapse(n.textContent)));
          const shared = texts.find((text) => SHARED_DIALOG.test(text));
          if (shared) {
            state.completed = true;
            return { published: true, confirmation: shared, evidence: "composer_confirmation_text" };
          }
        }
      }
      return { waiting: true, message: TEXTS.noReceipt };
    },
  };

  // The caption reads back exactly; the later screens of Facebook and
  // YouTube Studio no longer show it.
  function captionHolds(field) {
    if (!state.captionSet) return false;
    if (field) return fieldText(field) === clean(caption);
    return platform === "youtube" || (platform === "facebook" && Boolean(state.facebookReviewEntered));
  }

  function accept() {
    state.uploaded = true;
    return { accepted: true };
  }

  function aiLabel() {
    if (platform === "facebook") {
      if (state.facebookDisclosureOpened && control(NAMES.aiLabelOn)) {
        state.disclosureSet = true;
        const back = control(NAMES.back, composerDialog() || document);
        if (back) press(back);
        state.facebookDisclosureClosed = true;
        return null;
      }
      const off = state.facebookDisclosureOpened ? null : control(NAMES.aiLabelOff);
      if (off) {
        state.facebookDisclosureOpened = true;
        press(off);
        return { waiting: true, message: TEXTS.waitSettings };
      }
    }
    const area = platform === "instagram" ? composerDialog() || document : document;
    const toggle = findSwitch(AI_LABELS, area);
    if (toggle) {
      if (switchOn(toggle)) {
        state.disclosureSet = true;
        return null;
      }
      press(toggle);
      if (platform === "tiktok") {
        const confirm = dialogs().map((d) => control(NAMES.turnOn, d)).find(Boolean);
        if (confirm) press(confirm);
      }
      if (switchOn(toggle)) {
        state.disclosureSet = true;
        return null;
      }
      return { waiting: true, message: TEXTS.waitSettings };
    }
    if (!state.disclosureExpanded) {
      const advanced = control(NAMES.advanced, area);
      if (advanced) {
        state.disclosureExpanded = true;
        press(advanced);
      }
    }
    return { waiting: true, message: TEXTS.waitSettings };
  }

  // The review screen is entered once, after a Next, the composer's caption
  // field is gone and the dialog's headings (the site's mark of its step)
  // differ from the composer's; Facebook may show its Post screen right
  // after one Next. Control labels that change alone are the composer still.
  function noteFacebookReview() {
    const stages = state.facebookNextStages || [];
    if (stages.length === 0 || stages[0].attempts === 0 || captionField()) return;
    const composer = JSON.parse(stages[0].key);
    const shown = JSON.parse(screenKey(composerDialog() || document.body));
    if (composer.caption && JSON.stringify(shown.headings) !== JSON.stringify(composer.headings)) {
      state.facebookReviewEntered = true;
    }
  }

  function facebookNext(next, area) {
    if (progressUnfinished(area)) {
      state.facebookUploadSettledAt = null;
      return { waiting: true, message: TEXTS.waitUpload };
    }
    if (!state.facebookUploadSettledAt) state.facebookUploadSettledAt = now;
    if (now - state.facebookUploadSettledAt < FACEBOOK_SETTLE) return { waiting: true, message: TEXTS.waitUpload };
    const stages = state.facebookNextStages || (state.facebookNextStages = []);
    const key = screenKey(composerDialog() || document.body);
    const index = stages.findIndex((stage) => stage.key === key);
    if (index === -1) {
      if (stages.length >= FACEBOOK_MAX_SCREENS) fail(TEXTS.facebookTooMany);
      stages.push({ key, attempts: 0, at: 0 });
    } else if (index < stages.length - 1) {
      fail(TEXTS.facebookEarlier);
    }
    const stage = stages[stages.length - 1];
    if (stage.attempts > 0 && now - stage.at < FACEBOOK_NEXT_WAIT) return { waiting: true, message: TEXTS.facebookReview };
    if (stage.attempts >= 2) fail(TEXTS.facebookStuck);
    stage.attempts += 1;
    stage.at = now;
    return { waiting: true, nativeNext: marker(next, "data-quorlenix-native-next", uuid()), message: TEXTS.facebookReview };
  }

  function prepareYoutube() {
    const title = titleField();
    if (title && typeof settings.title === "string" && fieldText(title) !== clean(settings.title)) fillText(title, settings.title);
    if (title) state.titleSet = true;
    choose(settings.made_for_kids ? "VIDEO_MADE_FOR_KIDS_MFK" : "VIDEO_MADE_FOR_KIDS_NOT_MFK");
    const paid = all('#has-ppp, [aria-label*="paid promotion" i]').find(rendered);
    if (paid && switchOn(paid) !== Boolean(settings.paid_promotion)) press(paid);
    if (!state.disclosureSet) {
      if (chooseYesNo(settings.synthetic_media === true)) state.disclosureSet = true;
      else if (!state.attributesOpened) {
        const more = control(NAMES.more);
        if (more) {
          state.attributesOpened = true;
          press(more);
        }
      }
    }
    if (typeof settings.visibility === "string" && choose(settings.visibility.toUpperCase())) state.visibilitySet = true;
    const done = all("#done-button").find(enabled);
    const disclosed = state.disclosureSet || settings.synthetic_media !== true;
    if (captionHolds(captionField()) && state.titleSet && state.visibilitySet && disclosed && done) {
      state.ready = true;
      return { ready: true };
    }
    const next = all("#next-button").find(enabled);
    if (next) press(next);
    return { waiting: true, message: TEXTS.waitSettings };
  }

  try {
    return await run();
  } catch (error) {
    if (!inApplication) throw error;
    const text = error && typeof error.message === "string" && error.message ? error.message : TEXTS.failed;
    return { publicationError: text.slice(0, MAX_ERROR) };
  }
}
