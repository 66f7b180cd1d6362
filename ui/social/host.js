// The console's one way to the backend: the command social_host.
import { invoke } from "../src/bridge";

// Answers the action's result; rejects with the backend's text unchanged.
export function host(action, data = {}) {
  return invoke("social_host", { action, data });
}

export function cdp(tabId, method, params = {}) {
  return host("cdp", { tabId, method, params });
}
