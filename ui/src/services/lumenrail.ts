// Hosted agent service calls (stand-in until the client lands).
export function requestLumenrailProcess(
  _address: string | null | undefined,
  _token: string | null,
  _request: string,
  _projectPath?: string | null,
): Promise<unknown> {
  return Promise.reject("Lumenrail is not available");
}
