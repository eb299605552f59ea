// First, because the sources read the version while they load.
import { TEST_VERSION } from './support/version.js';
import { afterEach, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { CERTIFICATE_TRUSTED, importUndVertrauen } from '../src/api/certificate.js';
import { START_TEXTS, createCertificateImport, renderStartScreen } from '../src/app/startScreen.js';
import { buttonLabelled, byTag, fakeDocument } from './support/fakeDom.js';

const PATH = '/home/anna/Zertifikate/Haupt PC – Praxis Süd.pem';
const DECLINED =
  'Zertifikat-Eintragung abgebrochen oder fehlgeschlagen (Exit-Code 1) — der Administrator-Dialog wurde vermutlich nicht bestätigt.';

// The two shell operations the import uses; `picked` is what the dialog answers, `answer` the
// native command's outcome: [true, null] for success or [false, text] for a failure.
function fakeShell({ picked = PATH, answer = [true, null] } = {}) {
  const calls = [];
  let gate = Promise.resolve();
  let release = () => {};
  return {
    calls,
    // Keeps the dialog open until release().
    hold() {
      gate = new Promise((resolve) => { release = resolve; });
    },
    release: () => release(),
    async pickFile(options) {
      calls.push(['pickFile', structuredClone(options)]);
      await gate;
      return picked;
    },
    async invokeCommand(command, args) {
      calls.push(['invokeCommand', command, structuredClone(args)]);
      const [ok, value] = answer;
      if (!ok) throw value;
      return value;
    },
  };
}

describe('importUndVertrauen', () => {
  it('asks for a certificate file in the open dialog', async () => {
    const shell = fakeShell();
    await importUndVertrauen(shell);
    const [name, options] = shell.calls[0];
    assert.equal(name, 'pickFile');
    assert.equal(options.title, 'Zertifikat auswählen');
    assert.deepEqual(options.filters, [{ name: 'Zertifikat', extensions: ['pem', 'crt', 'cer', 'der'] }]);
  });

  const cases = [
    {
      name: 'cancelling the dialog sends nothing',
      shell: { picked: null },
      result: { outcome: 'cancelled' },
      commands: [],
    },
    {
      name: 'null from the shell is the success note',
      shell: {},
      result: { outcome: 'trusted', text: CERTIFICATE_TRUSTED },
      commands: [['invokeCommand', 'trust_imported_certificate', { path: PATH }]],
    },
    {
      name: "the shell's failure text comes back unchanged",
      shell: { answer: [false, DECLINED] },
      result: { outcome: 'failed', text: DECLINED },
      commands: [['invokeCommand', 'trust_imported_certificate', { path: PATH }]],
    },
    {
      name: 'a missing file is reported in the shell\'s words',
      shell: { picked: '/tmp/weg.pem', answer: [false, 'Datei nicht gefunden.'] },
      result: { outcome: 'failed', text: 'Datei nicht gefunden.' },
      commands: [['invokeCommand', 'trust_imported_certificate', { path: '/tmp/weg.pem' }]],
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const shell = fakeShell(c.shell);
      assert.deepEqual(await importUndVertrauen(shell), c.result);
      assert.deepEqual(shell.calls.filter(([name]) => name === 'invokeCommand'), c.commands);
    });
  }

  it('a failing dialog is a failure, not a silent cancel', async () => {
    const shell = fakeShell();
    shell.pickFile = async () => { throw 'the `dialog` module is not enabled'; };
    assert.deepEqual(await importUndVertrauen(shell),
      { outcome: 'failed', text: 'the `dialog` module is not enabled' });
  });
});

describe('importUndVertrauen through the bridge', () => {
  afterEach(() => {
    delete globalThis.__MEDLUNE__;
  });

  it('sends the open dialog and then the native command with the full path', async () => {
    const sent = [];
    globalThis.__MEDLUNE__ = {
      post(message) {
        sent.push(structuredClone(message));
        const native = message.__module === undefined;
        setImmediate(() => globalThis[`_${message.callback}`](native ? null : PATH));
      },
    };
    assert.deepEqual(await importUndVertrauen(), { outcome: 'trusted', text: CERTIFICATE_TRUSTED });
    assert.deepEqual(sent.map((m) => [m.__module, m.cmd]),
      [['dialog', 'open'], [undefined, 'trust_imported_certificate']]);
    assert.equal(sent[0].title, 'Zertifikat auswählen');
    assert.equal(sent[0].multiple, false);
    assert.equal(sent[1].path, PATH);
  });

  it('outside the shell the reason is shown instead of nothing', async () => {
    const result = await importUndVertrauen();
    assert.equal(result.outcome, 'failed');
    assert.match(result.text, /not running inside/);
  });
});

describe('the first screen\'s certificate import', () => {
  function screen(shell) {
    const doc = fakeDocument();
    const view = renderStartScreen(doc, createCertificateImport(shell));
    const status = byTag(view, 'p').find((p) => p.getAttribute('role') === 'status');
    return { view, status, button: byTag(view, 'button')[0] };
  }

  it('disables its button while busy and then shows the note', async () => {
    const shell = fakeShell();
    shell.hold();
    const { button, status } = screen(shell);
    assert.equal(button.textContent, START_TEXTS.importCertificate);
    button.click();
    assert.equal(button.disabled, true);
    assert.equal(button.textContent, START_TEXTS.importing);
    button.click();
    shell.release();
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(shell.calls.filter(([name]) => name === 'pickFile').length, 1);
    assert.equal(button.disabled, false);
    assert.equal(button.textContent, START_TEXTS.importCertificate);
    assert.equal(status.textContent, CERTIFICATE_TRUSTED);
    assert.equal(status.className, 'note');
  });

  it('shows the failure text unchanged, and a later cancel leaves it standing', async () => {
    const shell = fakeShell({ answer: [false, DECLINED] });
    const { button, status } = screen(shell);
    button.click();
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(status.textContent, DECLINED);
    assert.equal(status.className, 'error');

    const cancelling = fakeShell({ picked: null });
    shell.pickFile = cancelling.pickFile;
    button.click();
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(status.textContent, DECLINED);
    assert.equal(button.disabled, false);
  });

  it('names the product and its version', () => {
    const { view, button } = screen(fakeShell());
    assert.match(view.textContent, /Medlune Zadovi/);
    assert.ok(view.textContent.includes(TEST_VERSION));
    assert.ok(buttonLabelled(view, 'Zertifikat importieren…') === button);
  });
});
