// The publishing worker: pairing, account connection and the device API loop.
export async function init() {}
export async function poll() {}
export async function pair() {}
export async function connect() {}
