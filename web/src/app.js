import * as bridge from './shellBridge.js';
import { createCertificateImport, renderStartScreen } from './app/startScreen.js';

// Renders the interface into its root element.
export function renderApp(root, shell = bridge) {
  const doc = root.ownerDocument;
  root.replaceChildren(renderStartScreen(doc, createCertificateImport(shell)));
}
