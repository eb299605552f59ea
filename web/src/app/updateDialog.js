import * as bridge from '../shellBridge.js';
import { element } from '../ui/dom.js';

// The shell never looks for updates by itself and shows no update window of its own: this
// dialog asks once per interface start and lets the user decide.

export const UPDATE_TEXTS = Object.freeze({
  offerTitle: 'Update verfügbar',
  question: 'Eine neue Version ist verfügbar. Möchten Sie sie jetzt installieren?',
  version: 'Version',
  date: 'Veröffentlicht am',
  notes: 'Änderungen',
  install: 'Jetzt installieren',
  later: 'Später',
  installingTitle: 'Update wird installiert',
  preparing: 'Das Update wird vorbereitet…',
  downloading: 'Das Update wird heruntergeladen…',
  verifying: 'Das Update wurde heruntergeladen und wird geprüft. Die Installation startet gleich.',
  doneTitle: 'Update installiert',
  done: 'Das Update wurde installiert. Bitte starten Sie Medlune Zadovi neu.',
  failedTitle: 'Update fehlgeschlagen',
  failed: 'Das Update konnte nicht installiert werden:',
  close: 'Schließen',
});

// Only for the console: a failed check is no news that the user could act upon.
const CHECK_FAILED = 'Die Suche nach Updates ist fehlgeschlagen:';

const bytes = new Intl.NumberFormat('de-DE', { maximumFractionDigits: 1 });

// Percent once the service has announced the size, else the amount received so far.
export function progressText({ received, total }) {
  if (total !== null && total > 0) {
    const percent = Math.min(100, Math.floor((received * 100) / total));
    return `Heruntergeladen: ${percent} %`;
  }
  if (received < 1024) return `Heruntergeladen: ${bytes.format(received)} Byte`;
  if (received < 1024 * 1024) return `Heruntergeladen: ${bytes.format(received / 1024)} KB`;
  return `Heruntergeladen: ${bytes.format(received / (1024 * 1024))} MB`;
}

// The shell writes the publication time as "2025-03-01 9:30:00.0 +00:00:00"; the user reads the
// day. A text of another form is shown as it came.
export function offerDate(text) {
  const day = /^(\d{4})-(\d{2})-(\d{2})(?:\s|$)/.exec(text);
  return day ? `${day[3]}.${day[2]}.${day[1]}` : text;
}

// stage: 'idle' until an offer arrives, then 'offer', 'installing', and 'done' or 'failed'.
// open: whether the dialog is shown; "Später" and a click beside the panel only close it.
const INITIAL = Object.freeze({
  stage: 'idle',
  open: false,
  offer: null,
  downloaded: false,
  progress: null,
  error: null,
});

// The dialog's logic without the page: `shell` gives listenShellEvent and emitShellEvent,
// `log` receives what the user is not bothered with.
export function createUpdateController(shell = bridge, log = console) {
  let state = INITIAL;
  let started = null;
  const watchers = new Set();

  const set = (changes) => {
    state = Object.freeze({ ...state, ...changes });
    for (const watch of watchers) watch(state);
  };

  const onOffer = ({ payload }) => {
    if (state.stage !== 'idle' && state.stage !== 'offer') return;
    const { version = '', date = null, body = '' } = payload ?? {};
    set({ stage: 'offer', open: true, offer: { version, date, body: body ?? '' } });
  };

  const onStatus = ({ payload }) => {
    const { status, error } = payload ?? {};
    if (state.stage !== 'installing') {
      // The check's own answer: "UPTODATE" needs nothing, and a failed check is not shown.
      if (status === 'ERROR') log.warn(CHECK_FAILED, error);
      return;
    }
    if (status === 'DOWNLOADED') set({ downloaded: true });
    else if (status === 'DONE') set({ stage: 'done', open: true });
    else if (status === 'ERROR') set({ stage: 'failed', open: true, error: error ?? '' });
  };

  const onProgress = ({ payload }) => {
    if (state.stage !== 'installing') return;
    const { chunkLength, contentLength } = payload ?? {};
    if (!Number.isFinite(chunkLength)) return;
    const before = state.progress ?? { received: 0, total: null };
    set({
      progress: {
        received: before.received + chunkLength,
        total: Number.isFinite(contentLength) ? contentLength : before.total,
      },
    });
  };

  // Every listener is in place before the check goes out, so that no answer can be missed.
  async function check() {
    try {
      await shell.listenShellEvent('update-available', onOffer);
      await shell.listenShellEvent('update-status', onStatus);
      await shell.listenShellEvent('update-download-progress', onProgress);
      await shell.emitShellEvent('update-check');
    } catch (failure) {
      log.warn(CHECK_FAILED, failure);
    }
  }

  return {
    get state() {
      return state;
    },
    // Calls `watch` with every new state; answers a function that stops it.
    subscribe(watch) {
      watchers.add(watch);
      return () => watchers.delete(watch);
    },
    // Once per interface start, however often it is called.
    start() {
      started ??= check();
      return started;
    },
    async install() {
      if (state.stage !== 'offer') return;
      set({ stage: 'installing', open: true, downloaded: false, progress: null, error: null });
      try {
        await shell.emitShellEvent('update-install');
      } catch (failure) {
        set({ stage: 'failed', open: true, error: failure instanceof Error ? failure.message : String(failure) });
      }
    },
    close() {
      if (state.open) set({ open: false });
    },
  };
}

function offerPanel(doc, { offer }, controller) {
  const facts = [[UPDATE_TEXTS.version, offer.version]];
  if (offer.date) facts.push([UPDATE_TEXTS.date, offerDate(offer.date)]);
  return [
    element(doc, 'h2', { text: UPDATE_TEXTS.offerTitle, attributes: { id: 'update-dialog-title' } }),
    element(doc, 'p', { text: UPDATE_TEXTS.question }),
    element(doc, 'dl', { className: 'facts' }, facts.flatMap(([term, value]) => [
      element(doc, 'dt', { text: term }),
      element(doc, 'dd', { text: value }),
    ])),
    offer.body && element(doc, 'h3', { text: UPDATE_TEXTS.notes }),
    offer.body && element(doc, 'p', { className: 'notes', text: offer.body }),
    element(doc, 'div', { className: 'actions' }, [
      element(doc, 'button', { text: UPDATE_TEXTS.later, attributes: { type: 'button' }, onClick: () => controller.close() }),
      element(doc, 'button', {
        className: 'primary',
        text: UPDATE_TEXTS.install,
        attributes: { type: 'button' },
        onClick: () => controller.install(),
      }),
    ]),
  ];
}

function installingPanel(doc, { downloaded, progress }) {
  const bar = element(doc, 'progress');
  if (progress?.total > 0) {
    bar.max = progress.total;
    bar.value = Math.min(progress.received, progress.total);
  }
  let step = UPDATE_TEXTS.preparing;
  if (downloaded) step = UPDATE_TEXTS.verifying;
  else if (progress) step = UPDATE_TEXTS.downloading;
  return [
    element(doc, 'h2', { text: UPDATE_TEXTS.installingTitle, attributes: { id: 'update-dialog-title' } }),
    element(doc, 'p', { text: step }),
    bar,
    progress && element(doc, 'p', { className: 'progress-text', text: progressText(progress) }),
  ];
}

function endPanel(doc, title, lines, controller) {
  return [
    element(doc, 'h2', { text: title, attributes: { id: 'update-dialog-title' } }),
    ...lines,
    element(doc, 'div', { className: 'actions' }, [
      element(doc, 'button', {
        className: 'primary',
        text: UPDATE_TEXTS.close,
        attributes: { type: 'button' },
        onClick: () => controller.close(),
      }),
    ]),
  ];
}

function panelContent(doc, state, controller) {
  switch (state.stage) {
    case 'offer':
      return offerPanel(doc, state, controller);
    case 'installing':
      return installingPanel(doc, state);
    case 'done':
      return endPanel(doc, UPDATE_TEXTS.doneTitle, [element(doc, 'p', { text: UPDATE_TEXTS.done })], controller);
    case 'failed':
      return endPanel(doc, UPDATE_TEXTS.failedTitle, [
        element(doc, 'p', { text: UPDATE_TEXTS.failed }),
        element(doc, 'p', { className: 'error', text: state.error }),
      ], controller);
    default:
      return [];
  }
}

// Renders the controller's state into `host`: an overlay with the panel while the dialog is
// open, nothing while it is closed. A click on the overlay beside the panel closes it.
export function mountUpdateDialog(host, controller) {
  const doc = host.ownerDocument;
  const overlay = element(doc, 'div', { className: 'overlay', onClick: (event) => {
    if (event.target === overlay) controller.close();
  } });
  const panel = element(doc, 'div', {
    className: 'dialog',
    attributes: { role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'update-dialog-title' },
  });
  overlay.append(panel);

  const render = (state) => {
    if (!state.open) {
      host.replaceChildren();
      return;
    }
    panel.replaceChildren(...panelContent(doc, state, controller).filter(Boolean));
    if (overlay.parentNode !== host) host.replaceChildren(overlay);
  };
  render(controller.state);
  controller.subscribe(render);
}
