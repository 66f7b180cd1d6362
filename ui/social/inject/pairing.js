// Runs in the Helmsman social-connections page: asks the service to pair this client with the signed-in account.
async function pairHelmsman(client) {
  if (location.origin !== "https://helmsman.quorlenix.io" || location.pathname !== "/social-connections") {
    return { error: "Wrong pairing page." };
  }
  const meta = document.querySelector('meta[name="companion-csrf"]');
  const csrf = meta ? meta.getAttribute("content") : null;
  if (!csrf) return { error: "Sign in to Helmsman first." };
  let response;
  try {
    response = await fetch(new URL("/api/vantorell/pair", location.origin).href, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-CSRF-Token": csrf },
      body: JSON.stringify({ client }),
      credentials: "same-origin",
      redirect: "error",
      cache: "no-store",
    });
  } catch {
    return { error: "Pairing failed." };
  }
  try {
    return await response.json();
  } catch {
    return { error: "Pairing failed." };
  }
}
