// Stored assistant conversations for a test user: one file per conversation
// in the application data folder, as the backend writes them; and the steps
// of the Assistant view a test takes.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { until } from './util.mjs';

// An answer of about `bytes` characters of Markdown: headings, a list, a
// table, a code block and paragraphs with links, repeated.
export function longAnswer(bytes, n = 1) {
  const blocks = [
    `## Plan ${n}: launch week\n\nStart with the audience: who buys, why now, and what they already believe. `
      + 'Keep the captions short and lead with the result, not the feature. See [the brief](https://helmsman.quorlenix.io/briefs/'
      + `${n}) for the full context.\n`,
    '### Steps\n\n1. Draft the hero post and its three variants.\n2. Record a 20-second demo clip.\n'
      + '3. Schedule the teaser for Monday morning.\n- Check the brand colours\n- Check the alt texts\n',
    '| Day | Platform | Format | Caption |\n|---|---|---|---|\n| Mon | Instagram | Reel | Meet the new workspace |\n'
      + '| Tue | LinkedIn | Article | Why local-first matters for small teams |\n| Wed | X | Thread | Five things we learned |\n',
    '```js\nconst schedule = days.map((day, i) => ({ day, post: posts[i % posts.length], at: "09:00" }));\n'
      + 'export default schedule;\n```\n',
    '> Keep one voice across the week; the **bold** claim goes first, the *detail* follows, `inline code` stays rare.\n',
  ];
  let text = '';
  for (let i = 0; text.length < bytes; i++) text += blocks[i % blocks.length] + '\n';
  return text.slice(0, bytes);
}

const uuid = () => crypto.randomUUID();

// Writes a conversation of `answers` question-and-answer pairs (answers of
// `answerBytes` characters, or the texts `question` and `answer` make of the
// pair's number) on the user's own text provider; answers its id.
export function seedConversation(user, {
  answers, answerBytes = 8192, title = 'Launch plan', updatedAt = Date.now(),
  question = (i) => `Question ${i}: plan the next step of my launch.`, answer = (i) => longAnswer(answerBytes, i),
}) {
  const folder = path.join(user.env.XDG_DATA_HOME, 'io.quorlenix.buildloft/assistant');
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  const id = uuid();
  const messages = [];
  for (let i = 1; i <= answers; i++) {
    const requestId = uuid();
    messages.push({ id: uuid(), requestId, role: 'user', content: question(i),
      status: 'complete', progress: '', assets: [] });
    messages.push({ id: uuid(), requestId, role: 'assistant', content: answer(i),
      status: 'complete', progress: 'Response received.', assets: [] });
  }
  const conversation = { id, title, route: 'byok', workspaceId: null, workspaceName: '', messages, updatedAt,
    owner: 'byok-local' };
  fs.writeFileSync(path.join(folder, `${id}.json`), JSON.stringify(conversation), { mode: 0o600 });
  return id;
}

// Leaves the Assistant view and sets the selection it opens with next time.
export async function showConversation(session, id) {
  await session.execute(`document.querySelector('[data-testid="nav-home"]').click();
    sessionStorage.setItem('buildloft-assistant-selection', arguments[0]);`, [id]);
  await until('the home view', async () => session.execute('return !document.querySelector(\'[data-testid="view-assistant"]\');'));
}

// Saves the user's own text provider through the page.
export async function saveTextProvider(session, { apiKey, baseUrl, model }) {
  const saved = await session.executeAsync(`const [config, done] = arguments;
    window.__BUILDLOFT__.invoke('set_byok_config', { ...config, clearApiKey: false }).then(() => done(true), (e) => done(String(e)));`,
  [{ apiKey, baseUrl, model }]);
  assert.equal(saved, true);
}
