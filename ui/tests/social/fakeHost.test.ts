// The fake backend answers the shared cases as the real one does (the same
// table runs against the application in tests/e2e/social_console.test.mjs).
import { describe, expect, it } from "vitest";
import { createFakeHost } from "./fakeHost";
import { HOST_CASES } from "./hostCases.mjs";

describe("the fake social_host", () => {
  const fake = createFakeHost();
  it.each(HOST_CASES)("%s: %s", async (_name, action, data, expected) => {
    const outcome = await fake.host(action as string, data).then(
      (resolved) => ({ resolved }),
      (rejected) => ({ rejected }),
    );
    expect(outcome).toEqual(expected);
  });

  it("selects only an upload of this run, and none once removed", async () => {
    const host = createFakeHost();
    await host.host("tabs_create", { url: "https://www.instagram.com/" });
    const [tab] = (await host.host("tabs_list")) as Array<{ id: number }>;
    const filename = "Quorlenix Social/Temporary Uploads/0f8fad5b-d9cb-469f-a165-70867728950e.png";
    const id = await host.host("download", { filename, url: "data:image/png;base64,iVBORw0K" });
    const [record] = (await host.host("download_search", { id })) as Array<{ filename: string }>;
    const select = () =>
      host.host("cdp", { tabId: tab.id, method: "DOM.setFileInputFiles", params: { files: [record.filename] } });
    await expect(select()).resolves.toEqual({});
    await host.host("download_remove", { id });
    await expect(select()).rejects.toBe("Only this executor's verified temporary upload may be selected.");
  });

  it("writes an upload's file once, and again only after its removal deleted it", async () => {
    const host = createFakeHost();
    const upload = { filename: "Quorlenix Social/Temporary Uploads/0f8fad5b-d9cb-469f-a165-70867728950e.jpg", url: "data:image/jpeg;base64,/9j/" };
    const id = await host.host("download", upload);
    await expect(host.host("download", upload)).rejects.toBe("File exists (os error 17)");
    expect([...host.files.values()]).toEqual([Uint8Array.from([0xff, 0xd8, 0xff])]);
    await host.host("download_remove", { id });
    await expect(host.host("download_search", { id })).resolves.toMatchObject([{ id, exists: false }]);
    expect(host.files.size).toBe(0);
    await expect(host.host("download_remove", { id })).resolves.toBeNull();
    await expect(host.host("download", upload)).resolves.toEqual(expect.any(Number));
  });

  it("queues a window's file chooser only once it is subscribed and its page intercepts the chooser", async () => {
    const host = createFakeHost();
    const { id: tabId } = (await host.host("tabs_create", { url: "https://www.instagram.com/" })) as { id: number };
    const chooser = { backendNodeId: 5, mode: "selectSingle" };
    const steps: Array<[string, unknown]> = [
      ["cdp", { tabId, method: "Page.enable" }],
      ["cdp", { tabId, method: "Page.setInterceptFileChooserDialog", params: { enabled: true } }],
      ["debugger_attach", { tabId }],
    ];
    for (const [action, data] of steps) {
      host.raise(tabId, chooser);
      await expect(host.host("events")).resolves.toEqual([]);
      await host.host(action, data);
    }
    host.raise(tabId, chooser);
    await expect(host.host("events")).resolves.toEqual([{ tabId, method: "Page.fileChooserOpened", params: chooser }]);
    await host.host("cdp", { tabId, method: "Page.setInterceptFileChooserDialog", params: { enabled: false } });
    host.raise(tabId, chooser);
    await expect(host.host("events")).resolves.toEqual([]);
  });
});
