import { productName, version } from './product.js';

// Renders the interface into its root element; screens (the update dialog, the certificate
// import) are added here as they come.
export function renderApp(root) {
  const title = document.createElement('h1');
  title.textContent = productName;
  const versionLine = document.createElement('p');
  versionLine.className = 'version';
  versionLine.textContent = version;
  root.replaceChildren(title, versionLine);
}
