// Just enough of a document for the interface's views: elements with children, text, attributes,
// properties and click listeners that bubble. A click on a disabled button does nothing, as in a
// browser.

class FakeText {
  constructor(data) {
    this.data = String(data);
    this.parentNode = null;
  }
  get textContent() {
    return this.data;
  }
}

class FakeElement {
  constructor(ownerDocument, tagName) {
    this.ownerDocument = ownerDocument;
    this.tagName = tagName.toUpperCase();
    this.childNodes = [];
    this.parentNode = null;
    this.attributes = new Map();
    this.listeners = new Map();
    this.className = '';
    this.disabled = false;
  }

  get children() {
    return this.childNodes.filter((node) => node instanceof FakeElement);
  }

  get textContent() {
    return this.childNodes.map((node) => node.textContent).join('');
  }

  set textContent(text) {
    this.replaceChildren(...(text === '' || text === null ? [] : [String(text)]));
  }

  append(...nodes) {
    for (const given of nodes) {
      const node = typeof given === 'string' ? new FakeText(given) : given;
      if (node.parentNode) node.parentNode.removeChild(node);
      node.parentNode = this;
      this.childNodes.push(node);
    }
  }

  removeChild(node) {
    this.childNodes = this.childNodes.filter((child) => child !== node);
    node.parentNode = null;
  }

  replaceChildren(...nodes) {
    for (const child of this.childNodes) child.parentNode = null;
    this.childNodes = [];
    this.append(...nodes);
  }

  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }

  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }

  addEventListener(type, listener) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(listener);
  }

  click() {
    if (this.disabled) return;
    const event = { type: 'click', target: this, currentTarget: null };
    for (let node = this; node; node = node.parentNode) {
      event.currentTarget = node;
      for (const listener of node.listeners?.get('click') ?? []) listener(event);
    }
  }
}

export function fakeDocument() {
  const doc = {
    createElement: (tag) => new FakeElement(doc, tag),
  };
  return doc;
}

// Every element below `root` (itself included) in document order.
export function elements(root) {
  return [root, ...root.children.flatMap(elements)];
}

export function byTag(root, tag) {
  return elements(root).filter((node) => node.tagName === tag.toUpperCase());
}

export function buttonLabelled(root, label) {
  return byTag(root, 'button').find((button) => button.textContent === label);
}
