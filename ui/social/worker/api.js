// The device API client: POST requests to the paired Helmsman device API
// through the console's fetch (the backend adds the pairing token).
import { BASE } from "../sites.js";
import { NOT_PAIRED, PAIRING_EXPIRED, UNAVAILABLE } from "./texts.js";

export const DEVICE_API = `${BASE}/api/vantorell/device/`;

// The text of a failure, whether it came as an Error or as a backend text.
export function errorText(failure) {
  if (typeof failure === "string") return failure;
  if (failure && typeof failure.message === "string") return failure.message;
  return String(failure);
}

export function isRecord(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// A 401 ends the pairing: the schedule stops and what belonged to it goes.
async function endPairing() {
  try {
    await chrome.storage.local.set({ scheduleEnabled: false });
  } catch {
    // The removal below still runs; the next 401 tries again.
  }
  try {
    await chrome.storage.local.remove(["pairing", "bindings", "inbox"]);
  } catch {
    // As above.
  }
}

// The answer's JSON; an empty body is an empty answer.
function parseAnswer(text) {
  if (text.trim() === "") return {};
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// A failure the service answered, with its status.
function answered(text, status) {
  const error = new Error(text);
  error.status = status;
  return error;
}

// True when the service answered the request and refused it for good (not
// the pairing, a time-out or a busy service): sending it again cannot help.
export function refusedForGood(failure) {
  const status = failure?.status;
  return Number.isInteger(status) && status >= 400 && status < 500 && ![401, 408, 425, 429].includes(status);
}

export async function api(path, data) {
  const { pairing } = await chrome.storage.local.get("pairing");
  if (!pairing) throw new Error(NOT_PAIRED);
  const response = await fetch(DEVICE_API + path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(data ?? {}),
  });
  if (response.status === 401) {
    await endPairing();
    throw answered(PAIRING_EXPIRED, 401);
  }
  const answer = parseAnswer(await response.text());
  if (response.status < 200 || response.status > 299) {
    const error = isRecord(answer) ? answer.error : undefined;
    throw answered(typeof error === "string" && error !== "" ? error : UNAVAILABLE, response.status);
  }
  if (answer === undefined) throw new Error(UNAVAILABLE);
  return isRecord(answer) ? answer : {};
}
