import * as bridge from '../shellBridge.js';
import { importUndVertrauen } from '../api/certificate.js';
import { productName, version } from '../product.js';
import { element } from '../ui/dom.js';

export const START_TEXTS = Object.freeze({
  version: `Version ${version}`,
  certificateTitle: 'Zertifikat des Haupt-PCs',
  certificateHint:
    'Arbeiten Sie an einem weiteren Arbeitsplatz, importieren Sie hier das Zertifikat, das Sie ' +
    'auf dem Haupt-PC der Praxis exportiert haben.',
  importCertificate: 'Zertifikat importieren…',
  importing: 'Wird importiert…',
});

// The certificate import's logic without the page. `message` is the last outcome shown:
// { kind: 'note' | 'error', text }, or null before the first import.
export function createCertificateImport(shell = bridge) {
  let state = Object.freeze({ busy: false, message: null });
  const watchers = new Set();
  const set = (changes) => {
    state = Object.freeze({ ...state, ...changes });
    for (const watch of watchers) watch(state);
  };
  return {
    get state() {
      return state;
    },
    subscribe(watch) {
      watchers.add(watch);
      return () => watchers.delete(watch);
    },
    async run() {
      if (state.busy) return;
      set({ busy: true });
      const result = await importUndVertrauen(shell);
      if (result.outcome === 'cancelled') set({ busy: false });
      else set({ busy: false, message: { kind: result.outcome === 'trusted' ? 'note' : 'error', text: result.text } });
    },
  };
}

// The first screen: product and version, and the certificate import for a further workstation.
export function renderStartScreen(doc, certificateImport) {
  const button = element(doc, 'button', {
    className: 'primary',
    attributes: { type: 'button' },
    onClick: () => certificateImport.run(),
  });
  const outcome = element(doc, 'p', { attributes: { role: 'status' } });
  const render = ({ busy, message }) => {
    button.disabled = busy;
    button.textContent = busy ? START_TEXTS.importing : START_TEXTS.importCertificate;
    outcome.className = message ? message.kind : '';
    outcome.textContent = message ? message.text : '';
  };
  render(certificateImport.state);
  certificateImport.subscribe(render);

  return element(doc, 'main', { className: 'start' }, [
    element(doc, 'h1', { text: productName }),
    element(doc, 'p', { className: 'version', text: START_TEXTS.version }),
    element(doc, 'section', { className: 'card' }, [
      element(doc, 'h2', { text: START_TEXTS.certificateTitle }),
      element(doc, 'p', { text: START_TEXTS.certificateHint }),
      button,
      outcome,
    ]),
  ]);
}
