// The content-automation card.
export function ContentAutomationCard() {
  return null;
}
