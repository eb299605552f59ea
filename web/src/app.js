import * as bridge from './shellBridge.js';
import { createCertificateImport, renderStartScreen } from './app/startScreen.js';
import { createUpdateController, mountUpdateDialog } from './app/updateDialog.js';

// Renders the interface into its root element. The update dialog belongs to every screen, from
// the first one on, and asks the shell for an update once per interface start.
export function renderApp(root, shell = bridge) {
  const doc = root.ownerDocument;
  const updates = createUpdateController(shell);
  const dialogHost = doc.createElement('div');
  root.replaceChildren(renderStartScreen(doc, createCertificateImport(shell)), dialogHost);
  mountUpdateDialog(dialogHost, updates);
  updates.start();
}
