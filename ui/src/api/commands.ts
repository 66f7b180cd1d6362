// One function per backend command. None of them catches: a rejection carries
// the backend's error text to the caller.
import { invoke } from "../bridge";

export function platform(): Promise<string> {
  return invoke<string>("platform");
}

export function appVersion(): Promise<string> {
  return invoke<string>("app_version");
}
