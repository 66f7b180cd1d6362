// The social console's jobs in the real application against a fake Helmsman
// and the fake X of lib/publishing.mjs: no job is lost or recorded wrongly when Helmsman's answer to a
// report is lost, when a second job is handed out while one waits for its
// report, when a job cannot be kept on this computer, or when the application
// restarts while a report is owed; and the run button follows the stored
// state, and the status line the worker's, when a 401 ends the pairing
// before, during or after a press.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { JOB_LIMIT, WINDOW_LIMIT, publicationJob, publishingRun, serveX } from './lib/publishing.mjs';
import { CONSOLE, focusView } from './lib/social.mjs';
import { until } from './lib/util.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');

const IDENTITY = 'maker_x';
const CAPTION = 'Launch day: the new studio is open.';
const UNREACHABLE = 'Helmsman could not be reached. Check the connection and retry.';
const TOO_LARGE = 'This job is too large to keep on this computer. Nothing was opened or published.';
const EXPIRED = 'Pairing expired or disconnected. Open Helmsman to pair again.';
const START = 'Open Helmsman, sign in and pair this app. Then connect each social account.';
const ENABLED = 'Approved schedule enabled. You may close this console. Keep Buildloft and your computer running; the setting resumes when Buildloft restarts.';

const MEDIA = Buffer.from(Array.from({ length: 30000 }, (_, i) => (i * 17 + (i >> 7)) & 0xff));
const job = (id, { identity = IDENTITY, caption = CAPTION, media = MEDIA } = {}) => publicationJob(id, {
  platform: 'twitter', identity, caption, media: { bytes: media, mime: 'video/mp4', name: 'clip.mp4' },
});

describe('the social console keeps every job', () => {
  let run;
  const posts = [];
  const statuses = (id) => run.reports(id).map((r) => r.status);
  const windows = async () => (await run.host('tabs_list')).length;
  const history = async () => (await run.stored()).publicationHistory ?? [];
  const progressCalls = (id) => run.helmsman.calls.flatMap((c, i) => (c.path.endsWith(`/${id}/progress`) ? [i] : []));
  // `second`, handed out while `first` waited for its lost "needs_attention"
  // answer, reported nothing before the first's last report; both are listed.
  const waitedForTheFirst = async (first, second) => {
    assert.ok(progressCalls(second)[0] > progressCalls(first).at(-1));
    assert.deepEqual(statuses(first), ['needs_attention', 'needs_attention']);
    assert.deepEqual((await history()).slice(0, 2).map((e) => [e.id, e.status]),
      [[second, 'needs_attention'], [first, 'needs_attention']]);
  };
  const huge = (id) => job(id, { caption: 'x'.repeat(10 * 1024 * 1024) });
  const settled = async () => until('no active publication', async () => (await run.stored()).activePublication === undefined, JOB_LIMIT);

  before(async () => {
    run = await publishingRun('social-jobs', ['x.com']);
    serveX(run.fake, IDENTITY, posts);
    await run.start();
    await run.connect({ platform: 'twitter', window: 'x.com/home', connected: IDENTITY });
  });

  after(async () => {
    await run?.dispose();
  });

  // A lost answer to each kind of report: the job keeps what really happened
  // and is listed once its report went through; nothing is pressed twice.
  for (const [status, jobOf, final, pressed] of [
    ['preparing', (id) => job(id), 'needs_attention', 0],
    ['published', (id) => job(id), 'published', 1],
    ['needs_attention', (id) => job(id, { identity: 'someone_else' }), 'needs_attention', 0],
  ]) {
    test(`the answer to "${status}" lost once: the job ends ${final}, reported and listed`, async () => {
      const id = `job-lost-${status}`;
      const before = posts.length;
      run.handOut(jobOf(id), MEDIA, { drop: [status] });
      await until(`the ${final} report answered`, async () =>
        statuses(id).filter((s) => s === final).length >= (status === final ? 2 : 1), JOB_LIMIT);
      await settled();
      const [entry] = await history();
      assert.equal(entry.id, id);
      assert.equal(entry.status, final, JSON.stringify(run.reports(id), null, 1));
      if (final === 'published') assert.equal(entry.post_url, `https://x.com/${IDENTITY}/status/${1000 + posts.length}`);
      assert.ok(!statuses(id).includes(final === 'published' ? 'needs_attention' : 'published'), statuses(id).join());
      if (status === 'preparing') assert.equal(run.lastReport(id).message, UNREACHABLE);
      assert.equal(posts.length, before + pressed);
      // A job not done says why: the reason it was reported with.
      const line = final === 'published' ? 'twitter · published View receipt' : `twitter · ${final}: ${run.lastReport(id).message}`;
      await until('the job in the summary', async () => (await run.jobLines())[0]?.text === line, 30000);
    });
  }

  test('a second job handed out while the first waits for its report starts only after that report', async () => {
    const first = 'job-waiting-first';
    const second = 'job-waiting-second';
    run.handOut(job(first, { identity: 'someone_else' }), MEDIA, { drop: ['needs_attention'] });
    run.handOut(job(second, { identity: 'someone_else' }), MEDIA);
    await until('both jobs reported', async () => statuses(second).includes('needs_attention'), JOB_LIMIT);
    await settled();
    await waitedForTheFirst(first, second);
  });

  test('a job with a caption of 10 MB or media of 500 MB is reported not done, no window opened', async () => {
    const big = job('job-huge-media');
    big.payload.media[0].size = 500 * 1024 * 1024;
    for (const [value, reason] of [[huge('job-huge-caption'), TOO_LARGE], [big, 'Invalid media size.']]) {
      const open = await windows();
      run.handOut(value, MEDIA);
      await until(`the report of ${value.id}`, async () => run.lastReport(value.id)?.status === 'needs_attention', JOB_LIMIT);
      assert.equal(run.lastReport(value.id).message, reason);
      assert.deepEqual(statuses(value.id), ['needs_attention']);
      await settled();
      assert.equal((await history())[0].id, value.id);
      assert.equal(await windows(), open);
    }
    assert.ok(JSON.stringify(await run.stored()).length < 1024 * 1024);
    assert.equal(run.helmsman.calls.filter((c) => c.path.includes('/job-huge-media/media/')).length, 0);
  });

  // The console's state folder full (a small tmpfs holding the state's
  // files): a handed-out job is reported not done with the reason, its
  // window closed, and the line says so; with room again the console runs on.
  test('the state folder full: a handed-out job is reported not done with the reason, and the line says so', async (t) => {
    const folder = path.join(run.user.env.XDG_DATA_HOME, 'io.quorlenix.buildloft/social-automation');
    const keep = (from) => Object.fromEntries(fs.readdirSync(from).filter((n) => !n.startsWith('.') && n !== 'filler')
      .map((n) => [n, fs.readFileSync(path.join(from, n))]));
    const put = (to, files) => Object.entries(files).forEach(([n, bytes]) => fs.writeFileSync(path.join(to, n), bytes));
    const files = keep(folder);
    try {
      execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', folder], { stdio: 'ignore' });
    } catch {
      t.skip('cannot mount a tmpfs here');
      return;
    }
    try {
      put(folder, files);
      const filler = fs.openSync(path.join(folder, 'filler'), 'w');
      try {
        for (;;) fs.writeSync(filler, Buffer.alloc(4096, 1));
      } catch (err) {
        if (err.code !== 'ENOSPC') throw err;
      }
      fs.closeSync(filler);
      const open = await windows();
      const id = 'job-state-full';
      run.handOut(job(id), MEDIA);
      await until(`the report of ${id}`, async () => run.lastReport(id)?.status === 'needs_attention', JOB_LIMIT);
      const reason = run.lastReport(id).message;
      assert.ok(typeof reason === 'string' && reason !== '', JSON.stringify(run.lastReport(id)));
      assert.deepEqual(statuses(id), ['needs_attention']);
      await until('the line says why', async () => {
        const line = await run.statusLine();
        return line.role === 'alert' && line.text === reason;
      }, WINDOW_LIMIT);
      await run.screenshot('state-folder-full');
      assert.equal(await windows(), open);
      fs.rmSync(path.join(folder, 'filler'));
    } finally {
      const now = keep(folder);
      execFileSync('umount', ['-l', folder]);
      put(folder, now);
    }
    await settled();
  });

  // A 401 ends the pairing: the run button follows the stored state, a press
  // whose own poll met the 401 says so, and after pairing again one press runs.
  const PAUSED = 'New jobs paused. An active submission will finish reconciliation.';
  const runButton = async () => ({
    label: await run.textOf('run'),
    disabled: await run.session().execute('return document.getElementById("run").disabled;'),
  });
  const pressRun = async (text, role = 'status') => {
    await run.press('run');
    await until(`the status "${text}"`, async () => {
      const line = await run.statusLine();
      return line.text === text && line.role === role;
    }, WINDOW_LIMIT);
  };
  const unpaired = () => until('the pairing to end', async () => (await run.textOf('pair-state')) === 'Not paired', WINDOW_LIMIT);
  for (const [when, end, shown] of [
    ['before a press', async () => {
      run.helmsman.revoke();
      await unpaired();
    }, { text: EXPIRED, role: 'alert' }],
    ['by the press\'s own poll', async () => {
      await pressRun(PAUSED);
      // Only a poll that claims jobs, as the press's does, meets the 401.
      run.helmsman.revoke((body, path) => path === 'poll' && body.claim_jobs === true);
      await pressRun(EXPIRED, 'alert');
    }, { text: EXPIRED, role: 'alert' }],
    ['after a press', async () => {
      await pressRun(PAUSED);
      await pressRun(ENABLED);
      run.helmsman.revoke();
      await unpaired();
    }, { text: EXPIRED, role: 'alert' }],
  ]) {
    test(`the pairing ended by a 401 ${when}: run reads "Run approved schedule", disabled; one press runs after pairing again`, async () => {
      assert.deepEqual(await runButton(), { label: 'Pause new jobs', disabled: false });
      await end();
      await until('the button to follow', async () => (await runButton()).disabled, 30000);
      assert.deepEqual(await runButton(), { label: 'Run approved schedule', disabled: true });
      assert.equal(await run.textOf('pair-state'), 'Not paired');
      // The worker's state came after the last message: the line no longer says the schedule runs.
      await until('the status line to follow', async () => (await run.statusLine()).text === shown.text, 30000);
      assert.deepEqual(await run.statusLine(), shown);
      assert.equal((await run.stored()).scheduleEnabled, false);
      await run.screenshot(`401-${when.split(' ')[0].replace(/\W/g, '')}`);
      await run.pairAgain();
      assert.deepEqual(await runButton(), { label: 'Run approved schedule', disabled: false });
      await pressRun(ENABLED);
      assert.deepEqual(await runButton(), { label: 'Pause new jobs', disabled: false });
      assert.equal((await run.stored()).scheduleEnabled, true);
    });
  }

  test('restarted while the "published" report is owed: the report goes through, nothing pressed again', async () => {
    const id = 'job-owed-at-restart';
    const pressed = posts.length;
    const heldAsked = run.handOut(job(id), MEDIA, { hold: 'published' });
    await until('the "published" report', async () => heldAsked(), JOB_LIMIT);
    assert.equal((await run.stored()).activePublication.phase, 'reporting');
    await run.kill();
    assert.equal(posts.length, pressed + 1);
    await run.start();
    await until('the report sent again', async () => statuses(id).filter((s) => s === 'published').length >= 2, JOB_LIMIT);
    assert.equal(posts.length, pressed + 1);
    assert.ok(!statuses(id).includes('needs_attention'));
  });

  // A restart (the application killed, then started on the same home) in
  // the middle of the cases above: what was owed is done once, nothing is
  // lost or pressed. `during` brings the console there and answers what `after` checks
  // once the application runs again; the 401 comes last, as it ends the pairing.
  for (const [when, during, after] of [
    ['while a job too large to keep waits for its report: reported once more, no window, nothing kept', async () => {
      const id = 'job-huge-at-restart';
      const asked = run.handOut(huge(id), MEDIA, { hold: 'needs_attention' });
      await until('the refusal reported', async () => asked(), JOB_LIMIT);
      assert.equal((await run.stored()).activePublication.phase, 'reporting');
      return id;
    }, async (id) => {
      await until('the refusal reported again', async () => statuses(id).length >= 2, JOB_LIMIT);
      await focusView(run.session(), CONSOLE);
      await settled();
      await run.stillAfterPolls(() => statuses(id).length);
      assert.deepEqual(statuses(id), ['needs_attention', 'needs_attention']);
      assert.equal(run.lastReport(id).message, TOO_LARGE);
      assert.deepEqual((await history()).map((e) => e.id).filter((e) => e === id), [id]);
      assert.equal((await history())[0].id, id);
      assert.equal(await windows(), 0);
      assert.ok(JSON.stringify(await run.stored()).length < 1024 * 1024);
    }],
    ['while a job waits for its report and a second is handed out: the first is reported, the second starts after', async () => {
      const ids = ['job-waiting-at-restart', 'job-second-at-restart'];
      const asked = run.handOut(job(ids[0], { identity: 'someone_else' }), MEDIA, { hold: 'needs_attention' });
      run.handOut(job(ids[1], { identity: 'someone_else' }), MEDIA);
      await until('the first job\'s report', async () => asked(), JOB_LIMIT);
      return ids;
    }, async ([first, second]) => {
      await until('the second job reported', async () => statuses(second).includes('needs_attention'), JOB_LIMIT);
      await focusView(run.session(), CONSOLE);
      await settled();
      await waitedForTheFirst(first, second);
    }],
    ['after a 401 ended the pairing: not paired, run disabled, nothing polled', async () => {
      run.helmsman.revoke();
      await unpaired();
      await until('the button to follow', async () => (await runButton()).disabled, 30000);
    }, async (_, calls) => {
      await run.openConsole();
      await until('the console started', async () => (await run.statusLine()).text === START, WINDOW_LIMIT);
      assert.deepEqual(await runButton(), { label: 'Run approved schedule', disabled: true });
      assert.equal(await run.textOf('pair-state'), 'Not paired');
      const stored = await run.stored();
      assert.equal(stored.scheduleEnabled, false);
      assert.equal(stored.pairing, undefined);
      assert.equal(run.helmsman.calls.length, calls);
      await run.screenshot('401-restarted');
    }],
  ]) {
    test(`restarted ${when}`, async () => {
      const pressed = posts.length;
      await focusView(run.session(), CONSOLE);
      const state = await during();
      await run.kill();
      const calls = run.helmsman.calls.length;
      await run.start();
      await after(state, calls);
      assert.equal(posts.length, pressed);
    });
  }
});
