// Every pane of every preset follows its box through a table of window,
// panel and status changes, signed out.
import { describePaneTable } from './lib/pane_table.mjs';

await describePaneTable(false);
