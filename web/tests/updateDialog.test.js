// First, because the sources read the version while they load.
import { TEST_VERSION } from './support/version.js';
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';

import {
  UPDATE_TEXTS,
  createUpdateController,
  mountUpdateDialog,
  offerDate,
  progressText,
} from '../src/app/updateDialog.js';
import { renderApp } from '../src/app.js';
import { buttonLabelled, byTag, fakeDocument } from './support/fakeDom.js';

const OFFER = { version: '0.3.0', date: '2025-03-01 9:30:00.0 +00:00:00', body: 'Neu: Kalender\nBehoben: Anmeldung' };

// The event half of the bridge: records what the dialog listens for and sends, and lets a test
// play the shell's part by firing events at the listeners.
function fakeShell() {
  const calls = [];
  const handlers = new Map();
  return {
    calls,
    sent: () => calls.filter(([kind]) => kind === 'emit').map(([, event]) => event),
    fire(event, payload) {
      handlers.get(event)?.({ event, id: 1, payload });
    },
    async listenShellEvent(event, handler) {
      calls.push(['listen', event]);
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
    async emitShellEvent(event, payload) {
      calls.push(['emit', event, payload]);
      return null;
    },
  };
}

function quietLog() {
  const warnings = [];
  return { warnings, warn: (...parts) => warnings.push(parts) };
}

async function started() {
  const shell = fakeShell();
  const log = quietLog();
  const updates = createUpdateController(shell, log);
  await updates.start();
  return { shell, log, updates };
}

async function installing() {
  const context = await started();
  context.shell.fire('update-available', OFFER);
  await context.updates.install();
  return context;
}

describe('update check', () => {
  it('listens for all three answers before it sends update-check, once', async () => {
    const { shell, updates } = await started();
    await updates.start();
    assert.deepEqual(shell.calls.map(([kind, event]) => `${kind} ${event}`), [
      'listen update-available',
      'listen update-status',
      'listen update-download-progress',
      'emit update-check',
    ]);
  });

  it('shows nothing when the version is current', async () => {
    const { shell, updates, log } = await started();
    shell.fire('update-status', { status: 'UPTODATE', error: null });
    assert.equal(updates.state.open, false);
    assert.deepEqual(log.warnings, []);
  });

  it('keeps a failed check from the user and leaves it to the console', async () => {
    const { shell, updates, log } = await started();
    shell.fire('update-status', { status: 'ERROR', error: 'Could not fetch a valid release JSON from the remote' });
    assert.equal(updates.state.open, false);
    assert.equal(updates.state.stage, 'idle');
    assert.equal(log.warnings.length, 1);
    assert.equal(log.warnings[0][1], 'Could not fetch a valid release JSON from the remote');
  });

  it('sends no check when it cannot listen, and says so only on the console', async () => {
    const shell = fakeShell();
    shell.listenShellEvent = async () => { throw new Error('the page is not running inside the Medlune Zadovi shell'); };
    const log = quietLog();
    const updates = createUpdateController(shell, log);
    await updates.start();
    assert.deepEqual(shell.sent(), []);
    assert.equal(log.warnings.length, 1);
    assert.equal(updates.state.open, false);
  });
});

describe('update offer', () => {
  it('opens with the offer; install is sent only on acceptance, and only once', async () => {
    const { shell, updates } = await started();
    shell.fire('update-available', OFFER);
    assert.equal(updates.state.open, true);
    assert.equal(updates.state.stage, 'offer');
    assert.deepEqual(updates.state.offer, OFFER);
    assert.deepEqual(shell.sent(), ['update-check']);
    await Promise.all([updates.install(), updates.install()]);
    assert.deepEqual(shell.sent(), ['update-check', 'update-install']);
    assert.equal(updates.state.stage, 'installing');
  });

  it('"Später" closes the offer and sends nothing', async () => {
    const { shell, updates } = await started();
    shell.fire('update-available', OFFER);
    updates.close();
    assert.equal(updates.state.open, false);
    assert.deepEqual(shell.sent(), ['update-check']);
  });

  it('a failure to send the install shows its reason', async () => {
    const { shell, updates } = await started();
    shell.fire('update-available', OFFER);
    shell.emitShellEvent = async () => { throw 'the `event` module is not enabled'; };
    await updates.install();
    assert.equal(updates.state.stage, 'failed');
    assert.equal(updates.state.error, 'the `event` module is not enabled');
  });
});

describe('update install', () => {
  it('sums the chunks against the announced size', async () => {
    const { shell, updates } = await installing();
    shell.fire('update-status', { status: 'PENDING', error: null });
    const seen = [];
    for (const chunkLength of [250, 250, 500]) {
      shell.fire('update-download-progress', { chunkLength, contentLength: 1000 });
      seen.push(progressText(updates.state.progress));
    }
    assert.deepEqual(updates.state.progress, { received: 1000, total: 1000 });
    assert.deepEqual(seen, ['Heruntergeladen: 25 %', 'Heruntergeladen: 50 %', 'Heruntergeladen: 100 %']);
  });

  it('sums the chunks in bytes when no size was announced', async () => {
    const { shell, updates } = await installing();
    for (const chunkLength of [1024 * 1024, 512 * 1024, 17]) {
      shell.fire('update-download-progress', { chunkLength, contentLength: null });
    }
    assert.deepEqual(updates.state.progress, { received: 1024 * 1024 + 512 * 1024 + 17, total: null });
    assert.equal(progressText(updates.state.progress), 'Heruntergeladen: 1,5 MB');
  });

  it('ignores progress that arrives without an accepted install', async () => {
    const { shell, updates } = await started();
    shell.fire('update-available', OFFER);
    shell.fire('update-download-progress', { chunkLength: 10, contentLength: 100 });
    assert.equal(updates.state.progress, null);
  });

  it('shows the install error as it comes, even after the dialog was closed', async () => {
    const { shell, updates, log } = await installing();
    shell.fire('update-download-progress', { chunkLength: 100, contentLength: 100 });
    shell.fire('update-status', { status: 'DOWNLOADED', error: null });
    updates.close();
    const text = 'Verify signature error: The signature verification failed';
    shell.fire('update-status', { status: 'ERROR', error: text });
    assert.equal(updates.state.stage, 'failed');
    assert.equal(updates.state.open, true);
    assert.equal(updates.state.error, text);
    assert.deepEqual(log.warnings, []);
  });
});

describe('progress and date texts', () => {
  const progress = [
    [{ received: 0, total: 1000 }, 'Heruntergeladen: 0 %'],
    [{ received: 999, total: 1000 }, 'Heruntergeladen: 99 %'],
    [{ received: 1200, total: 1000 }, 'Heruntergeladen: 100 %'],
    [{ received: 500, total: null }, 'Heruntergeladen: 500 Byte'],
    [{ received: 1536, total: null }, 'Heruntergeladen: 1,5 KB'],
    [{ received: 3 * 1024 * 1024, total: null }, 'Heruntergeladen: 3 MB'],
    [{ received: 700, total: 0 }, 'Heruntergeladen: 700 Byte'],
  ];
  for (const [state, text] of progress) {
    it(`${JSON.stringify(state)} reads "${text}"`, () => assert.equal(progressText(state), text));
  }

  const dates = [
    ['2025-03-01 9:30:00.0 +00:00:00', '01.03.2025'],
    ['2024-12-24 17:05:09.25 +01:00:00', '24.12.2024'],
    ['bald', 'bald'],
  ];
  for (const [given, shown] of dates) {
    it(`the publication time "${given}" is shown as "${shown}"`, () => assert.equal(offerDate(given), shown));
  }
});

describe('update dialog view', () => {
  async function mounted() {
    const context = await started();
    const host = fakeDocument().createElement('div');
    mountUpdateDialog(host, context.updates);
    return { ...context, host };
  }

  it('is empty until an offer arrives, then shows version, date, notes and the question', async () => {
    const { shell, host } = await mounted();
    assert.equal(host.textContent, '');
    shell.fire('update-status', { status: 'UPTODATE', error: null });
    assert.equal(host.textContent, '');
    shell.fire('update-available', OFFER);
    const text = host.textContent;
    for (const part of ['0.3.0', '01.03.2025', 'Neu: Kalender\nBehoben: Anmeldung', UPDATE_TEXTS.question]) {
      assert.ok(text.includes(part), `${JSON.stringify(part)} in ${JSON.stringify(text)}`);
    }
    assert.ok(buttonLabelled(host, 'Jetzt installieren'));
    assert.ok(buttonLabelled(host, 'Später'));
  });

  it('leaves out the date and the notes that the offer does not have', async () => {
    const { shell, host } = await mounted();
    shell.fire('update-available', { version: '0.3.0', date: null, body: '' });
    assert.equal(byTag(host, 'dd').length, 1);
    assert.equal(byTag(host, 'h3').length, 0);
    assert.ok(!host.textContent.includes(UPDATE_TEXTS.notes));
  });

  it('"Später" and a click beside the panel close it; a click on the panel does not', async () => {
    const { shell, host } = await mounted();
    shell.fire('update-available', OFFER);
    const [overlay] = host.children;
    const [panel] = overlay.children;
    panel.click();
    assert.notEqual(host.textContent, '');
    overlay.click();
    assert.equal(host.textContent, '');

    shell.fire('update-available', OFFER);
    buttonLabelled(host, 'Später').click();
    assert.equal(host.textContent, '');
    assert.deepEqual(shell.sent(), ['update-check']);
  });

  it('"Jetzt installieren" sends the install and shows the progress, then the error unchanged', async () => {
    const { shell, host } = await mounted();
    shell.fire('update-available', OFFER);
    buttonLabelled(host, 'Jetzt installieren').click();
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(shell.sent(), ['update-check', 'update-install']);
    assert.ok(host.textContent.includes(UPDATE_TEXTS.preparing));

    shell.fire('update-download-progress', { chunkLength: 300, contentLength: 1200 });
    assert.ok(host.textContent.includes('Heruntergeladen: 25 %'));
    const [bar] = byTag(host, 'progress');
    assert.deepEqual([bar.value, bar.max], [300, 1200]);

    const text = 'Network error: Download request failed with status: 404 Not Found';
    shell.fire('update-status', { status: 'ERROR', error: text });
    const shown = byTag(host, 'p').find((p) => p.className === 'error');
    assert.equal(shown.textContent, text);
    buttonLabelled(host, 'Schließen').click();
    assert.equal(host.textContent, '');
  });
});

describe('renderApp', () => {
  it('shows product and version and checks for updates once, from the first screen on', async () => {
    const shell = fakeShell();
    const root = fakeDocument().createElement('div');
    renderApp(root, shell);
    await new Promise((resolve) => setImmediate(resolve));
    assert.match(root.textContent, /Medlune Zadovi/);
    assert.ok(root.textContent.includes(TEST_VERSION));
    assert.deepEqual(shell.sent(), ['update-check']);

    shell.fire('update-available', OFFER);
    assert.ok(root.textContent.includes(UPDATE_TEXTS.question));
    assert.ok(buttonLabelled(root, 'Zertifikat importieren…'));
  });
});
