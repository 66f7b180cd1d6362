// The page rig for Vitest: headless Chromium with the application's flags on
// the site fixtures (loopback HTTPS under the real host names), one tab, and
// `chrome.scripting.executeScript` of the console routed to it, so the worker's
// modules run their injected texts in a real page's isolated world.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { vi } from "vitest";
import { launchChromium } from "../../../tests/e2e/lib/cdp_pipe.mjs";
import { startSitePages } from "../../../tests/e2e/lib/site_pages.mjs";

export type Browser = Awaited<ReturnType<typeof launchChromium>>;
export type Tab = Awaited<ReturnType<Browser["open"]>>;
export type Injection = { target: { tabId: number }; func: unknown; args?: unknown[]; world?: string };

export const TAB_ID = 7;

// A minimal page: `body` inside, `lang` on the root element.
export function html(body: string, { lang = "en", head = "" }: { lang?: string; head?: string } = {}) {
  return `<!doctype html><html lang="${lang}"><head><meta charset="utf-8">${head}</head><body style="margin:0">${body}</body></html>`;
}

export class PageRig {
  dir = "";
  site!: Awaited<ReturnType<typeof startSitePages>>;
  browser!: Browser;
  tab!: Tab;
  // Every function text the console was asked to run, in order.
  injected: Injection[] = [];

  async start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "buildloft-pages-"));
    this.site = await startSitePages(path.join(this.dir, "site"));
    this.browser = await launchChromium(this.site.services);
    this.tab = await this.browser.open(null);
    await this.tab.send("Emulation.setDeviceMetricsOverride", {
      width: 1280,
      height: 800,
      deviceScaleFactor: 1,
      mobile: false,
    });
  }

  async stop() {
    await this.browser?.close();
    await this.site?.stop();
    if (this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // Serves `page` at `url` and loads it in the tab.
  async show(url: string, page: string) {
    this.site.page(url, page);
    await this.tab.navigate(url);
  }

  // Stubs the console's `chrome` so executeScript reaches the rig's tab.
  install() {
    this.injected = [];
    vi.stubGlobal("chrome", {
      scripting: {
        executeScript: async (injection: Injection) => {
          this.injected.push(injection);
          if (injection.world !== "ISOLATED") throw new Error("Unsupported page execution world.");
          if (injection.target.tabId !== TAB_ID) throw new Error("No such tab.");
          const result = await this.tab.executeScript(String(injection.func), injection.args ?? []);
          return [{ frameId: 0, result }];
        },
      },
    });
  }
}
