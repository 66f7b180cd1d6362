// Copy and paste in the terminal panes of the real window as a user does it
// on Linux, with the X server's own mouse and keys (xdotool) and selections
// (xclip): a selection is PRIMARY, Ctrl+Shift+C copies it, Ctrl+C still
// interrupts, Ctrl+Shift+V pastes (bracketed when the program asks), the
// pane's own menu copies, pastes and selects all, a middle click pastes
// PRIMARY, every paste is text (an end marker in it runs nothing), and the
// Ctrl keys send what xterm sends.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ELEMENT, launchAttached, makeUser, saveShellWorkspace, typeIntoPane } from './lib/app.mjs';
import { artifactsDir } from './lib/app.mjs';
import { screenshotTo, settledTerminals } from './lib/terminals.mjs';
import { until } from './lib/util.mjs';
import { readSelection, setSelection, xdotool } from './lib/xscreen.mjs';

if (!process.env.DISPLAY) throw new Error('DISPLAY is not set: run these tests under Xvfb (scripts/test does)');


const WORD = 'SELECT-ME-42';

describe('copy and paste in the terminal panes', () => {
  let user;
  let driver;
  let app;
  let session;
  let offset = [0, 0];

  // The text of a pane's screen, row by row (the DOM renderer's rows).
  const rows = (pane) => session.execute(`return [...document.querySelectorAll('[data-testid="terminal-${pane}"] .xterm-rows > div')]
    .map((row) => row.textContent.trimEnd());`);
  const shows = (pane, text) => until(`"${text}" in ${pane}`, async () => (await rows(pane)).some((r) => r.includes(text)), 15000);
  // Screen coordinates of a point `dx` pixels into the first row of `pane` that starts with `start`.
  const rowPoint = async (pane, start, dx = 20) => {
    const [left, top, height] = await until(`a row "${start}" in ${pane}`, () => session.execute(`
      const row = [...document.querySelectorAll('[data-testid="terminal-' + arguments[0] + '"] .xterm-rows > div')]
        .find((r) => r.textContent.startsWith(arguments[1]));
      if (!row) return null;
      const b = row.getBoundingClientRect();
      return [b.left, b.top, b.height];`, [pane, start]));
    return [Math.round(left + dx + offset[0]), Math.round(top + height / 2 + offset[1])];
  };
  const paneMiddle = async (pane) => {
    const [x, y] = await session.execute(`const b = document.querySelector('[data-testid="terminal-' + arguments[0] + '"]').getBoundingClientRect();
      return [b.left + b.width / 2, b.top + b.height / 2];`, [pane]);
    return [Math.round(x + offset[0]), Math.round(y + offset[1])];
  };
  const moveTo = ([x, y]) => xdotool('mousemove', String(x), String(y));
  const selectWord = async () => {
    moveTo(await rowPoint('p1', WORD));
    xdotool('click', '--repeat', '2', '--delay', '80', '1');
    await until('the word as PRIMARY', () => readSelection('primary') === WORD);
  };
  const windowsShown = () => xdotool('search', '--onlyvisible', '--pid', String(app.pid), '.').split('\n').length;
  const MENU_ITEMS = `return [...document.querySelectorAll('[data-testid="terminal-menu"] [role="menuitem"]')]
    .map((item) => [item.textContent, item.disabled]);`;
  // Opens the pane's menu at the pointer (WebKit's own menu never shows) and
  // answers its items as [label, disabled].
  const openMenu = async () => {
    const shown = windowsShown();
    xdotool('click', '3');
    const items = await until('the pane\'s menu', async () => {
      const found = await session.execute(MENU_ITEMS);
      return found.length > 0 && found;
    });
    assert.equal(windowsShown(), shown, 'a native menu opened as well');
    return items;
  };
  // Picks an item of the pane's menu by its underlined letter.
  const menuPick = async (letter) => {
    await openMenu();
    xdotool('key', letter);
    await until('the menu to close', async () => (await session.execute(MENU_ITEMS)).length === 0);
  };
  // Types into a pane's terminal without Enter.
  const typeKeys = async (pane, keys) => {
    const found = await session.findElements(`[data-testid="pane-${pane}"] textarea`);
    await session.cmd('POST', `/element/${found[0][ELEMENT]}/value`, { text: keys });
  };

  before(async () => {
    user = makeUser('clipboard');
    saveShellWorkspace(user, { name: 'Clipboard', panes: [['p1', 'shell'], ['p2', 'shell']], settings: { showReportPanel: false } });
    ({ app, driver, session } = await launchAttached(user));
    await session.setScriptTimeout(20000);
    await session.cmd('POST', '/window/rect', { x: 0, y: 0, width: 1200, height: 760 });
    await session.execute(`document.querySelector('[data-testid="nav-agents"]').click();`);
    await settledTerminals(session, 2);
    // Where the page lies on the screen: a pointer move seen by the page.
    await session.execute(`window.__pointer = null; addEventListener('mousemove', (e) => { window.__pointer = [e.screenX - e.clientX, e.screenY - e.clientY]; }, true);`);
    xdotool('mousemove', '400', '400');
    offset = await until('the pointer in the page', () => session.execute('return window.__pointer'));
    await typeIntoPane(session, 'p1', `echo ${WORD}`);
    await rowPoint('p1', WORD);
  });

  after(async () => {
    await app?.dispose();
    await driver?.stop();
    user?.cleanup();
  });

  test('a selection is the PRIMARY selection, and Ctrl+Shift+C copies it to the clipboard', async () => {
    setSelection('clipboard', 'before');
    await selectWord();
    assert.equal(readSelection('clipboard'), 'before');
    xdotool('key', 'ctrl+shift+c');
    await until('the word on the clipboard', () => readSelection('clipboard') === WORD);
  });

  test('Ctrl+C interrupts the program while text is selected', async () => {
    await typeIntoPane(session, 'p1', 'sleep 120');
    await selectWord();
    xdotool('key', 'ctrl+c');
    await typeIntoPane(session, 'p1', 'echo AFTER$((40+2))');
    await shows('p1', 'AFTER42');
  });

  test('Ctrl+Shift+V pastes the clipboard, bracketed once the program asks for it', async () => {
    setSelection('clipboard', 'echo PLAIN$((1+2))');
    moveTo(await paneMiddle('p2'));
    xdotool('click', '1');
    xdotool('key', 'ctrl+shift+v');
    xdotool('key', 'Return');
    await shows('p2', 'PLAIN3');

    const out = path.join(user.env.HOME, 'pasted.txt');
    await typeIntoPane(session, 'p2', `printf '\\033[?2004h'; cat -v > ${out}`);
    setSelection('clipboard', 'bracket-me');
    xdotool('key', 'ctrl+shift+v');
    xdotool('key', 'Return');
    xdotool('key', 'ctrl+d');
    await until('the pasted line', () => fs.existsSync(out) && fs.readFileSync(out, 'utf8').includes('\n'));
    assert.equal(fs.readFileSync(out, 'utf8'), '^[[200~bracket-me^[[201~\n');
    await typeIntoPane(session, 'p2', `printf '\\033[?2004l'`);
  });

  test('the pane\'s menu is a terminal\'s: Copy with a selection, Paste and Select All, nothing that edits', async () => {
    moveTo(await paneMiddle('p2'));
    xdotool('click', '1');
    assert.deepEqual(await openMenu(), [['Copy', true], ['Paste', false], ['Select All', false]]);
    xdotool('key', 'Escape');
    await until('the menu to close', async () => (await session.execute(MENU_ITEMS)).length === 0);

    await selectWord();
    assert.deepEqual(await openMenu(), [['Copy', false], ['Paste', false], ['Select All', false]]);
    await screenshotTo(session, artifactsDir, 'terminal-menu.png');
    xdotool('key', 'Escape');
    await until('the menu to close', async () => (await session.execute(MENU_ITEMS)).length === 0);

    // Select All takes the terminal's whole buffer, and with it PRIMARY.
    moveTo(await paneMiddle('p1'));
    await menuPick('a');
    await until('the buffer as PRIMARY', () => {
      const primary = readSelection('primary') ?? '';
      return primary.includes(`echo ${WORD}`) && primary.includes('AFTER42');
    });
  });

  test('the context menu copies the selection and pastes the clipboard', async () => {
    setSelection('clipboard', 'before');
    await selectWord();
    // The focus elsewhere, as when the user comes back from another control.
    await session.execute(`document.querySelector('[data-testid="comfort-prompt"] textarea, button')?.focus();`);
    moveTo(await rowPoint('p1', WORD));
    await menuPick('c');
    await until('the word on the clipboard', () => readSelection('clipboard') === WORD);

    setSelection('clipboard', 'echo MENU$((2+2))');
    moveTo(await paneMiddle('p2'));
    await menuPick('p');
    xdotool('key', 'Return');
    await shows('p2', 'MENU4');
  });

  test('a middle click pastes PRIMARY, not the clipboard, into the pane under the pointer', async () => {
    setSelection('clipboard', 'echo WRONG');
    setSelection('primary', 'echo MIDDLE$((3+3))');
    moveTo(await paneMiddle('p2'));
    xdotool('click', '2');
    xdotool('key', 'Return');
    await shows('p2', 'MIDDLE6');
    assert.ok(!(await rows('p2')).some((r) => r.includes('WRONG')));

    // A selection in one pane, pasted into the other.
    await typeKeys('p2', 'echo ');
    await selectWord();
    moveTo(await paneMiddle('p2'));
    xdotool('click', '2');
    xdotool('key', 'Return');
    await until('the word echoed in p2', async () => (await rows('p2')).filter((r) => r === WORD).length > 0);
  });

  // Every way to paste, each with the text it pastes.
  const pasteWays = [
    ['Ctrl+Shift+V', (text) => { setSelection('clipboard', text); xdotool('key', 'ctrl+shift+v'); }],
    ['Shift+Insert', (text) => { setSelection('clipboard', text); xdotool('key', 'shift+Insert'); }],
    ['the menu\'s Paste', async (text) => { setSelection('clipboard', text); await menuPick('p'); }],
    ['a middle click', (text) => { setSelection('primary', text); xdotool('click', '2'); }],
  ];

  test('bash runs in the pane', async () => {
    await typeIntoPane(session, 'p2', 'exec bash --norc --noprofile');
    await typeIntoPane(session, 'p2', 'echo BASH=$BASH_VERSION');
    await shows('p2', 'BASH=5');
  });

  for (const [index, [way, paste]] of pasteWays.entries()) {
    test(`a paste by ${way} with an end marker in it stays on bash's line, run by nothing`, async () => {
      const file = path.join(user.env.HOME, `r${index}`);
      moveTo(await paneMiddle('p2'));
      xdotool('click', '1');
      await paste(`echo harmless${index}\x1b[201~; touch ~/r${index}\x03\n`);
      await shows('p2', `harmless${index}; touch ~/r${index}`);
      // Whatever the paste could run would have run before this line.
      xdotool('key', 'ctrl+c');
      await typeIntoPane(session, 'p2', `echo AFTER$((${index}+100))`);
      await shows('p2', `AFTER${index + 100}`);
      assert.equal(fs.existsSync(file), false, `the paste ran its command: ${JSON.stringify(await rows('p2'))}`);
    });
  }

  test('a two-line paste arrives as two lines by every way', async () => {
    for (const [index, [way, paste]] of pasteWays.entries()) {
      moveTo(await paneMiddle('p2'));
      xdotool('click', '1');
      await paste(`echo ONE$((${index}*10+1))\necho TWO$((${index}*10+2))\n`);
      // Bracketed, bash holds both lines until Enter, then runs each.
      xdotool('key', 'Return');
      await until(`two lines by ${way}`, async () => {
        const shown = await rows('p2');
        return shown.includes(`ONE${index * 10 + 1}`) && shown.includes(`TWO${index * 10 + 2}`);
      }, 15000);
    }
  });

  test('the Ctrl keys send what xterm sends', async () => {
    // keysym, byte
    const keys = [
      ['ctrl+slash', 0x1f], ['ctrl+underscore', 0x1f], ['ctrl+bracketleft', 0x1b], ['ctrl+bracketright', 0x1d],
      ['ctrl+backslash', 0x1c], ['ctrl+asciicircum', 0x1e], ['ctrl+asciitilde', 0x1e], ['ctrl+at', 0x00],
      ['ctrl+2', 0x00], ['ctrl+3', 0x1b], ['ctrl+4', 0x1c], ['ctrl+5', 0x1d], ['ctrl+6', 0x1e], ['ctrl+7', 0x1f],
      ['ctrl+8', 0x7f], ['ctrl+shift+a', 0x01], ['ctrl+shift+e', 0x05], ['ctrl+shift+z', 0x1a], ['ctrl+a', 0x01],
    ];
    const out = path.join(user.env.HOME, 'keys.bin');
    moveTo(await paneMiddle('p2'));
    xdotool('click', '1');
    await typeIntoPane(session, 'p2', `stty raw -echo; head -c ${keys.length} > ${out}; stty sane; echo KEYS$((7*6))`);
    // The terminal in raw mode before the first key.
    await until('the raw terminal', () => fs.existsSync(out));
    for (const [keysym] of keys) xdotool('key', keysym);
    await shows('p2', 'KEYS42');
    const got = [...fs.readFileSync(out)];
    assert.deepEqual(got.map((b, i) => [keys[i]?.[0], b]), keys.map(([keysym, byte]) => [keysym, byte]));
  });
});
