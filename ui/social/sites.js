// The social sites and the Helmsman service the worker talks to.
export const BASE = "https://helmsman.quorlenix.io";
