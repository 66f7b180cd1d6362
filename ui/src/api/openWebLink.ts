// Opens a web address from a rendered text in the user's browser; a refusal
// shows as an activity error.
import { openInBrowser } from "./commands";
import { errorText } from "./errorText";
import { emitActivityError } from "./events";

export function openWebLink(url: string): void {
  void openInBrowser(url).catch((err: unknown) => emitActivityError(errorText(err)));
}
