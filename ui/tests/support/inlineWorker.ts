// The page's Markdown worker run in the test's own thread, over the same
// messages: stub the global Worker with it.
import { workerAnswer } from "../../src/lib/markdown";

export class InlineWorker {
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: (() => void) | null = null;
  postMessage({ id, text }: { id: number; text: string }) {
    setTimeout(() => this.onmessage?.({ data: { id, blocks: workerAnswer(text) } } as MessageEvent), 0);
  }
  terminate() {}
}
