// The page's one emulation, installed as `chrome` and `fetch` when this
// module is evaluated: console.js imports it before the worker, so the
// worker's modules find both from their first line on.
import { host } from "./host.js";
import { createEmulation, install } from "./emulation.js";

export const emulation = createEmulation(host);
install(emulation);
