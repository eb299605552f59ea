// Builds one element with its class, text, attributes, click handler and children. Texts go in
// as text nodes only, so nothing that the shell or the update service sends is read as markup.
export function element(doc, tag, { className, text, attributes = {}, onClick } = {}, children = []) {
  const node = doc.createElement(tag);
  if (className) node.className = className;
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  if (text !== undefined) node.textContent = text;
  if (onClick) node.addEventListener('click', onClick);
  node.append(...children.filter(Boolean));
  return node;
}
