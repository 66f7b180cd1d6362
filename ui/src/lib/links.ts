// What a link may open: the rule the backend applies too (link-rule.json),
// schemes in any case.
import LINK_RULE from "./link-rule.json";

const OPENER = new RegExp(LINK_RULE.opener, "i");
const WEB = new RegExp(LINK_RULE.web, "i");

// An e-mail or telephone link, or an http(s) address.
export const mayOpen = (address: string): boolean => OPENER.test(address);

// An http(s) address the opener may open.
export const isWebLink = (address: string): boolean => mayOpen(address) && WEB.test(address);
