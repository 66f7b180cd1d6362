// The text to show for a failed call: the bridge rejects with the backend's
// error text; anything else thrown on the page is turned into text.
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}
