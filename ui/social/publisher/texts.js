// The publication runner's texts, as the user and the service see them.

export const NEEDS_ATTENTION = "Browser publishing needs attention.";
export const TOO_LONG =
  "The platform did not finish within 12 minutes. Inspect the open tab; nothing will be resent automatically.";
export const STEP_NEEDS_ATTENTION = "This platform step needs attention. Inspect the open tab and the post status in Helmsman.";
export const INTERRUPTED =
  "Publishing was interrupted at submission. Inspect the platform; Helmsman will not click Publish again.";
export const TOO_LARGE = "This job is too large to keep on this computer. Nothing was opened or published.";
export const NO_RESULT = "The platform did not return a result. Inspect its tab before retrying.";
export const NO_VIEWPORT =
  "Chrome did not restore a usable publishing viewport. Keep this browser window open; no publication will be retried automatically.";

export const ACCOUNT_UNVERIFIED =
  "The active account could not be verified after the page loaded. Open its account menu and reconnect in Quorlenix Social.";
export const ACCOUNT_CHANGED = "The active account changed or could not be verified before publication.";
export function wrongAccount(visible, expected) {
  return `This tab is signed in as ${visible}. Switch to ${expected} before publishing.`;
}

export const OPENING_COMPOSER = "Opening the platform composer.";
export const COMPOSER_OPENED = "Platform composer opened.";
export const UPLOADING = "Uploading the approved media.";
export const HANDED_OVER = "File handed to the platform. Checking its preview.";
export const PREVIEW_READY_TEXT = "The platform’s media preview is ready.";
export const CHECKING_VIDEO = "Checking the uploaded video.";
export const PREPARING = "Preparing the approved caption and media.";
export const PREPARED = "Post prepared. Checking the active account before publication.";
export const SUBMITTING = "Submitting the approved post.";
export const ALREADY_SUBMITTED = "This post was already submitted or its result is uncertain.";
export const PREVIEW_ONLY = "Preview prepared. Nothing was submitted.";
export const CONFIRMED = "Publication confirmed.";
export const WAITING_FOR_LINK = "Waiting for the publication link.";

export const MEDIA_GONE = "The approved media is no longer available.";
export const INVALID_MEDIA_SIZE = "Invalid media size.";

export const INVALID_NATIVE_UPLOAD = "Invalid native upload.";
export const INTEGRITY_FAILED = "The approved media integrity check failed.";
export const UNSUPPORTED_TYPE = "Unsupported native upload media type.";
export const DOWNLOAD_UNAVAILABLE = "The approved media download is unavailable.";
export const DOWNLOAD_INTERRUPTED = "Chrome interrupted the approved media download.";
export const DOWNLOAD_NOT_CLEARED = "Chrome has not cleared the approved media download.";
export const DOWNLOAD_UNFINISHED = "The approved media download did not finish.";
export const UPLOAD_TAB_CHANGED = "The upload tab changed websites.";
export const UPLOAD_ACCOUNT_CHANGED = "The upload account changed.";
export const UPLOAD_FIELD_CHANGED = "The native upload field changed.";
export const NO_CHOOSER = "Instagram did not open its native file chooser.";
export const OTHER_CHOOSER = "Instagram opened a different upload field.";

export const INVALID_CAPTION = "Invalid native caption.";
export const CAPTION_DESTINATION_CHANGED = "The caption destination changed.";
export const CAPTION_EDITOR_CHANGED = "The caption editor changed.";

export const NEXT_DESTINATION_CHANGED = "The Facebook destination changed.";
export const NEXT_TARGET_CHANGED = "The Next focus target changed.";
export const NEXT_NO_ENTER = "The Next control did not receive its native Enter key.";

export const CONTROLS = " Controls: ";
export const DIAGNOSTIC_CODE = "PUBLISHING_NEEDS_ATTENTION";
