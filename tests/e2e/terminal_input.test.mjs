// The mouse, the keyboard and the selections of a terminal pane in the real
// window, as X gives them (xdotool) and as another X client reads them
// (xclip), with a program in the pane that records every byte it gets: while
// the program takes mouse reports its clicks are its own (Shift makes them
// the terminal's); the clipboard keys and the Ctrl keys go by the character
// typed on every keyboard layout; a selection of lines is offered with its
// line breaks; a 1 MiB paste arrives whole and in its place among the keys
// typed around it while the page goes on answering.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifactsDir, launchAttached, makeUser, repoRoot, resizeTo, saveShellWorkspace, typeIntoPane } from './lib/app.mjs';
import { screenshotTo, settledTerminals } from './lib/terminals.mjs';
import { until } from './lib/util.mjs';
import { readSelection, setSelection, xdotool } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');

const setLayout = (...args) => execFileSync('setxkbmap', args, { timeout: 10000 });
const hex = (text) => Buffer.from(text).toString('hex');

const FIXTURE = path.join(repoRoot, 'tests/e2e/fixtures/raw_input.mjs');
const WORD = 'WORD-55';
// What ends every case: Enter, on every layout.
const MARK = '0d';

describe('mouse, keyboard and selections of a terminal pane', () => {
  let user;
  let driver;
  let app;
  let session;
  let offset = [0, 0];
  let out;
  let seen = 0;

  const rows = () => session.execute(`return [...document.querySelectorAll('[data-testid="terminal-p1"] .xterm-rows > div')]
    .map((row) => row.textContent.trimEnd());`);
  const shows = (text) => until(`"${text}" in the pane`, async () => (await rows()).some((r) => r.includes(text)), 15000);
  const rowPoint = async (start, dx = 20) => {
    const [left, top, height] = await until(`a row "${start}"`, () => session.execute(`
      const row = [...document.querySelectorAll('[data-testid="terminal-p1"] .xterm-rows > div')]
        .find((r) => r.textContent.startsWith(arguments[0]));
      if (!row) return null;
      const b = row.getBoundingClientRect();
      return [b.left, b.top, b.height];`, [start]));
    return [Math.round(left + dx + offset[0]), Math.round(top + height / 2 + offset[1])];
  };
  const paneMiddle = async () => {
    const [x, y] = await session.execute(`const b = document.querySelector('[data-testid="terminal-p1"]').getBoundingClientRect();
      return [b.left + b.width / 2, b.top + b.height / 2];`);
    return [Math.round(x + offset[0]), Math.round(y + offset[1])];
  };
  const moveTo = ([x, y]) => xdotool('mousemove', String(x), String(y));
  const MENU_SHOWN = `return document.querySelector('[data-testid="terminal-menu"]') !== null;`;
  const menuShown = () => session.execute(MENU_SHOWN);

  // Runs the recording program with these private modes set.
  const record = async (modes = [], env = '') => {
    out = path.join(user.env.HOME, `raw-${Date.now()}.hex`);
    seen = 0;
    await typeIntoPane(session, 'p1', `clear; ${env} RAW_WORDS=${WORD} ${process.execPath} ${FIXTURE} ${out} ${modes.join(' ')}`);
    await until('the recording program', async () => fs.existsSync(out) && (await rows()).some((r) => r.startsWith('RAW-READY')), 20000);
  };
  const stopRecording = async () => {
    const pid = Number(fs.readFileSync(`${out}.pid`, 'utf8'));
    xdotool('key', 'Escape');
    xdotool('key', 'ctrl+d');
    await until('the program to end', () => {
      try {
        process.kill(pid, 0);
        return false;
      } catch {
        return true;
      }
    }, 5000).catch(() => process.kill(pid, 'SIGKILL'));
    await until('the shell back', async () => {
      await typeIntoPane(session, 'p1', 'echo BACK$((5*11))');
      return (await rows()).some((r) => r === 'BACK55');
    });
  };
  // Ends a case with Enter; answers the bytes the program got in it, in hex, before Enter.
  const caseBytes = async () => {
    xdotool('key', 'Return');
    const all = await until('the end of the case', () => {
      const text = fs.readFileSync(out, 'utf8');
      return text.length > seen && text.endsWith(MARK) ? text : null;
    });
    const got = all.slice(seen, -MARK.length);
    seen = all.length;
    return got;
  };
  // Returns once the page has handled every X event sent so far: a pointer
  // move sent after them has reached it.
  let nudge = 1;
  const settled = async () => {
    const moves = await session.execute('return window.__moves;');
    nudge = -nudge;
    xdotool('mousemove_relative', '--', String(nudge), '0');
    await until('the page to catch up', async () => (await session.execute('return window.__moves;')) > moves);
  };
  const selectWord = async () => {
    moveTo(await rowPoint(WORD));
    xdotool('click', '--repeat', '2', '--delay', '80', '1');
    await until('the word as PRIMARY', () => readSelection('primary') === WORD);
  };

  before(async () => {
    user = makeUser('terminal-input');
    saveShellWorkspace(user, { name: 'Input', panes: [['p1', 'shell'], ['p2', 'shell']], settings: { showReportPanel: false } });
    ({ app, driver, session } = await launchAttached(user));
    await session.setScriptTimeout(20000);
    await session.cmd('POST', '/window/rect', { x: 0, y: 0, width: 1200, height: 760 });
    await session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
    await settledTerminals(session, 2);
    await session.execute(`window.__pointer = null; window.__moves = 0;
      addEventListener('mousemove', (e) => { window.__moves += 1; window.__pointer = [e.screenX - e.clientX, e.screenY - e.clientY]; }, true);`);
    xdotool('mousemove', '400', '400');
    offset = await until('the pointer in the page', () => session.execute('return window.__pointer'));
  });

  after(async () => {
    try {
      setLayout('us');
    } catch {
      // the display is gone
    }
    await app?.dispose();
    await driver?.stop();
    user?.cleanup();
  });

  // Mouse modes as a program sets them, with SGR reports; [] is none.
  const trackingModes = [['none', []], ['X10', ['9', '1006']], ['normal', ['1000', '1006']], ['button-event', ['1002', '1006']],
    ['any-event', ['1003', '1006']]];
  const BUTTONS = [[1, 'left', 0], [2, 'middle', 1], [3, 'right', 2]];

  test('with mouse reports on, clicks go to the program only; with Shift, and with reports off, they are the terminal\'s', async () => {
    const table = [];
    for (const [mode, modes] of trackingModes) {
      await record(modes);
      try {
        for (const [button, name] of BUTTONS) {
          for (const shift of [false, true]) {
            setSelection('primary', 'P55');
            moveTo(await paneMiddle());
            if (shift) xdotool('keydown', 'shift', 'click', String(button), 'keyup', 'shift');
            else xdotool('click', String(button));
            await settled();
            const menu = await menuShown();
            if (menu && shift && mode === 'normal' && name === 'right') {
              await screenshotTo(session, artifactsDir, 'terminal-menu-over-mouse-program.png');
            }
            if (menu) {
              xdotool('key', 'Escape');
              await until('the menu to close', async () => !(await menuShown()));
            }
            // Pointer motion is reported in any-event mode: only the clicks count here.
            const got = Buffer.from(await caseBytes(), 'hex').toString('latin1').replace(/\x1b\[<(3[2-9]|[4-9]\d);\d+;\d+M/g, '');
            const reports = got.match(/\x1b\[<\d+;\d+;\d+[Mm]/g) ?? [];
            const rest = got.replace(/\x1b\[<\d+;\d+;\d+[Mm]/g, '');
            table.push([mode, name, shift, reports.map((r) => r.replace(/;\d+;\d+/, '')).join(' '), rest, menu]);
          }
        }
      } finally {
        await stopRecording();
      }
    }
    const expected = [];
    for (const [mode, modes] of trackingModes) {
      for (const [, name, code] of BUTTONS) {
        for (const shift of [false, true]) {
          const reported = modes.length > 0 && !shift;
          const press = `\x1b[<${code}M`;
          const reports = !reported ? '' : mode === 'X10' ? press : `${press} \x1b[<${code}m`;
          const rest = name === 'middle' && !reported ? 'P55' : '';
          expected.push([mode, name, shift, reports, rest, name === 'right' && !reported]);
        }
      }
    }
    assert.deepEqual(table, expected);
  });

  // [layout (setxkbmap arguments), the key as xdotool presses it, what happens]:
  // 'copy' and 'paste' for the clipboard's keys, else the bytes the program gets.
  // A number is the key at that place (an X key code), whatever it types.
  const KEY_C = '54';
  const KEY_V = '55';
  const layouts = [
    [['us'], 'c', [
      ['ctrl+shift+c', 'copy'], ['ctrl+shift+v', 'paste'], ['ctrl+c', '03'], ['ctrl+1', '31'], ['ctrl+9', '39'],
      ['ctrl+question', '3f'], ['ctrl+alt+slash', '1b1f'], ['ctrl+slash', '1f'],
    ]],
    [['us', '-variant', 'dvorak'], 'j', [
      ['ctrl+shift+c', 'copy'], ['ctrl+shift+v', 'paste'], ['ctrl+c', '03'], [`ctrl+shift+${KEY_C}`, '0a'],
      [`ctrl+shift+${KEY_V}`, '0b'], ['ctrl+slash', '1f'], ['ctrl+alt+slash', '1b1f'],
    ]],
    [['de'], 'c', [
      ['ctrl+shift+c', 'copy'], ['ctrl+shift+v', 'paste'], ['ctrl+z', '1a'], ['ctrl+y', '19'], ['ctrl+1', '31'],
    ]],
    [['ru'], hex('с'), [
      [`ctrl+shift+${KEY_C}`, 'copy'], [`ctrl+shift+${KEY_V}`, 'paste'], [`ctrl+${KEY_C}`, '03'], ['ctrl+38', '01'],
    ]],
  ];

  test('on every keyboard layout Ctrl+Shift+C copies and Ctrl+Shift+V pastes by the letter typed, and the Ctrl keys send xterm\'s bytes', async () => {
    await record();
    const table = [];
    try {
      for (const [layout, probe, keys] of layouts) {
        setLayout(...layout);
        // The window has the layout once the key at C's place types its letter.
        await until(`the ${layout.join(' ')} layout in the window`, async () => {
          xdotool('key', KEY_C);
          const got = await caseBytes();
          return got === (probe.length === 1 ? hex(probe) : probe);
        });
        for (const [key, action] of keys) {
          if (action === 'copy') {
            await selectWord();
            setSelection('clipboard', 'before');
          } else if (action === 'paste') {
            setSelection('clipboard', 'V55');
          }
          xdotool('key', key);
          if (action === 'copy') await until('the word on the clipboard', () => readSelection('clipboard') === WORD).catch(() => {});
          const got = await caseBytes();
          const did = action === 'copy' ? (readSelection('clipboard') === WORD ? 'copy' : `clipboard ${readSelection('clipboard')}`)
            : action === 'paste' ? (got === hex('V55') ? 'paste' : got) : got;
          table.push([layout.join(' '), key, action === 'copy' || action === 'paste' ? [did, action === 'copy' ? got : ''] : did]);
        }
      }
    } finally {
      setLayout('us');
      await stopRecording();
    }
    const expected = layouts.flatMap(([layout, , keys]) => keys.map(([key, action]) =>
      [layout.join(' '), key, action === 'copy' || action === 'paste' ? [action, ''] : action]));
    assert.deepEqual(table, expected);
  });

  test('a selection of lines is PRIMARY and the clipboard\'s with its line breaks, read by another X client', async () => {
    await typeIntoPane(session, 'p1', 'clear; printf \'LINE-ONE\\nLINE-TWO\\nLINE-THREE\\n\'');
    const from = await rowPoint('LINE-ONE', 1);
    const to = await rowPoint('LINE-THREE', 300);
    moveTo(from);
    xdotool('mousedown', '1');
    moveTo([from[0] + 40, Math.round((from[1] + to[1]) / 2)]);
    moveTo(to);
    xdotool('mouseup', '1');
    const lines = 'LINE-ONE\nLINE-TWO\nLINE-THREE';
    await until('three lines as PRIMARY', () => readSelection('primary') === lines).catch(() => {});
    assert.equal(readSelection('primary'), lines);
    xdotool('key', 'ctrl+shift+c');
    await until('three lines on the clipboard', () => readSelection('clipboard') === lines).catch(() => {});
    assert.equal(readSelection('clipboard'), lines);
    await screenshotTo(session, artifactsDir, 'terminal-three-lines.png');

    // Select All of a screen with empty rows below its text: every line, no empty rows after the last.
    moveTo(await paneMiddle());
    xdotool('click', '3');
    await until('the pane\'s menu', () => menuShown());
    xdotool('key', 'a');
    const all = await until('the buffer as PRIMARY', () => {
      const primary = readSelection('primary') ?? '';
      return primary.includes('LINE-THREE') && primary;
    });
    assert.ok(all.split('\n').includes('LINE-TWO'), JSON.stringify(all));
    assert.ok(!/\n\s*$/.test(all), `empty rows at the end: ${JSON.stringify(all.slice(-40))}`);
    await screenshotTo(session, artifactsDir, 'terminal-select-all.png');
    await resizeTo(session, 960, 600);
    await settledTerminals(session, 2);
    await screenshotTo(session, artifactsDir, 'terminal-select-all-minimum.png');
    await session.cmd('POST', '/window/rect', { width: 1200, height: 760 });
  });

  // 1 MiB of lines.
  const BIG = `${'q'.repeat(79)}\n`.repeat(13107);
  const PASTE_WAYS = [
    ['Ctrl+Shift+V', 'clipboard', () => xdotool('key', 'ctrl+shift+v')],
    ['a middle click', 'primary', () => xdotool('click', '2')],
    ['the menu\'s Paste', 'clipboard', async () => {
      xdotool('click', '3');
      await until('the pane\'s menu', () => menuShown());
      await screenshotTo(session, artifactsDir, 'terminal-menu-after-typing.png');
      xdotool('key', 'p');
    }],
  ];

  test('a 1 MiB paste by each way arrives whole, in order and once, after the keys typed before it and before those typed after', async () => {
    const hold = path.join(user.env.HOME, 'hold');
    const table = [];
    for (const bracketed of [false, true]) {
      await record(bracketed ? ['2004'] : [], `RAW_ECHO=1 RAW_HOLD=${hold}`);
      try {
        for (const [way, selection, paste] of PASTE_WAYS) {
          setSelection(selection, BIG);
          moveTo(await paneMiddle());
          // The program reads nothing until the paste has gone out and the page has been seen answering.
          fs.writeFileSync(hold, '');
          await until('the program holding', () => fs.existsSync(`${out}.held`) && fs.readFileSync(`${out}.held`, 'utf8') === 'true');
          xdotool('type', 'K1-');
          await paste();
          xdotool('type', '--', '-K2');
          xdotool('key', 'Return');
          await settled();
          const answered = await session.executeAsync('const done = arguments[0]; setTimeout(() => done(document.querySelectorAll(".xterm").length), 10);');
          assert.equal(fs.readFileSync(out, 'utf8').length, seen, 'the program read while held');
          fs.rmSync(hold);
          const text = BIG.replace(/\n/g, '\r');
          const expected = hex(`K1-${bracketed ? `\x1b[200~${text}\x1b[201~` : text}-K2`) + MARK;
          const all = await until(`the ${way} text`, () => {
            const got = fs.readFileSync(out, 'utf8');
            return got.length - seen >= expected.length && got;
          }, 60000);
          const got = all.slice(seen);
          seen = all.length;
          // The echo shown, then the next case.
          if (got === expected) await shows('-K2');
          await settled();
          if (bracketed && selection === 'primary') await screenshotTo(session, artifactsDir, 'terminal-large-paste.png');
          table.push([way, bracketed, answered, got === expected ? 'whole, in order, once' : `${got.length / 2} bytes: ${got.slice(0, 40)}...${got.slice(-40)}`]);
        }
      } finally {
        fs.rmSync(hold, { force: true });
        await stopRecording();
      }
    }
    assert.deepEqual(table, [false, true].flatMap((bracketed) => PASTE_WAYS.map(([way]) => [way, bracketed, 2, 'whole, in order, once'])));
    await resizeTo(session, 960, 600);
    await settledTerminals(session, 2);
    await screenshotTo(session, artifactsDir, 'terminal-large-paste-minimum.png');
    await session.cmd('POST', '/window/rect', { width: 1200, height: 760 });
  });
});
