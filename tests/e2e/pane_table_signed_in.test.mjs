// Every pane of every preset follows its box through a table of window,
// panel and status changes, signed in.
import { describePaneTable } from './lib/pane_table.mjs';

await describePaneTable(true);
