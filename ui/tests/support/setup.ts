// Test set-up for every page test: waits on a condition are bounded generously,
// so a busy machine (slow lazy imports, slow first renders) only makes them slower.
import { configure } from "@testing-library/react";

// findBy* and waitFor give up after this long (the library's default is one second).
export const WAIT_LIMIT_MS = 15_000;

configure({ asyncUtilTimeout: WAIT_LIMIT_MS });
