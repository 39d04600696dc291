#include "browser/cdp/page_helper.h"

namespace tw::browser::cdp {

// The helper object __qv: refs of the last snapshot, the count of the
// user's own input, and the functions the executor calls by name.
const std::string_view kPageHelperScript = R"js((() => {
  if (globalThis.__qv) return;
  const SKIP = new Set(['script', 'style', 'noscript', 'template', 'head', 'meta', 'link', 'title', 'svg', 'path', 'br']);
  const ACTIONABLE = 'a[href],button,input,select,textarea,summary,[role],[tabindex],[contenteditable]';
  const INTERACTIVE_ROLES = new Set(['button', 'link', 'checkbox', 'radio', 'tab', 'menuitem', 'switch', 'option',
                                     'textbox', 'searchbox']);
  const TAG_ROLES = {
    a: 'link', button: 'button', select: 'combobox', textarea: 'textbox', summary: 'disclosure',
    h1: 'heading', h2: 'heading', h3: 'heading', h4: 'heading', h5: 'heading', h6: 'heading',
    img: 'image', table: 'table', th: 'columnheader', td: 'cell', li: 'listitem', form: 'form',
    nav: 'navigation', main: 'main', header: 'banner', footer: 'contentinfo', dialog: 'dialog',
    option: 'option', label: 'label', iframe: 'iframe',
  };
  const INPUT_ROLES = {
    checkbox: 'checkbox', radio: 'radio', submit: 'button', button: 'button', reset: 'button',
    file: 'file-input', range: 'slider', color: 'color-picker', hidden: 'none',
  };
  const flat = (s) => String(s == null ? '' : s).replace(/\s+/g, ' ').trim();
  const clip = (s, n) => (s.length > n ? s.slice(0, n) + '\u2026' : s);
  const tagOf = (el) => String(el.tagName || '').toLowerCase();
  const typeOf = (el) => flat(el.getAttribute && el.getAttribute('type')).toLowerCase();

  const qv = {refs: new Map(), next: 1, userSeq: 0, agentUntil: 0};
  const count = (ev) => {
    if (ev.isTrusted && Date.now() > qv.agentUntil) qv.userSeq += 1;
  };
  for (const type of ['pointerdown', 'keydown', 'wheel']) {
    document.addEventListener(type, count, {capture: true, passive: true});
  }

  const visible = (el) => {
    if (typeof el.checkVisibility === 'function') return el.checkVisibility({visibilityProperty: true});
    return el.getClientRects().length > 0;
  };
  const interactive = (el) => {
    const tag = tagOf(el);
    if (tag === 'a' && el.hasAttribute('href')) return true;
    if (tag === 'button' || tag === 'select' || tag === 'textarea' || tag === 'summary') return true;
    if (tag === 'input') return typeOf(el) !== 'hidden';
    if (el.isContentEditable) return true;
    if (el.hasAttribute('tabindex') || el.hasAttribute('onclick')) return true;
    return INTERACTIVE_ROLES.has(flat(el.getAttribute('role')));
  };
  const roleOf = (el) => {
    const explicit = flat(el.getAttribute('role'));
    if (explicit) return explicit.split(' ')[0];
    const tag = tagOf(el);
    if (tag === 'input') return INPUT_ROLES[typeOf(el)] || 'textbox';
    return TAG_ROLES[tag] || '';
  };
  const nameOf = (el, allowText) => {
    const candidates = [el.getAttribute('aria-label')];
    if (el.labels && el.labels.length > 0) candidates.push(el.labels[0].innerText || el.labels[0].textContent);
    for (const a of ['alt', 'title', 'placeholder']) {
      const v = el.getAttribute(a);
      if (v != null && v !== '') {
        candidates.push(v);
        break;
      }
    }
    if (allowText) candidates.push(el.innerText != null ? el.innerText : el.textContent);
    for (const c of candidates) {
      const s = clip(flat(c), 160);
      if (s) return s;
    }
    return '';
  };
  const named = (s) => (s ? ' ' + JSON.stringify(s) : '');
  const attrsOf = (el) => {
    const out = [];
    if (el.disabled) out.push('disabled');
    if (el.checked) out.push('checked');
    if (el.required) out.push('required');
    if (el.getAttribute('aria-expanded') === 'true') out.push('expanded');
    if (tagOf(el) === 'a' && el.hasAttribute('href')) out.push('href=' + clip(el.getAttribute('href'), 120));
    const password = tagOf(el) === 'input' && typeOf(el) === 'password';
    if (password) {
      if (el.value) out.push('value=(hidden)');
    } else if (typeof el.value === 'string') {
      const v = flat(el.value);
      if (v) out.push('value=' + JSON.stringify(clip(v, 80)));
    }
    return out.length ? ' [' + out.join(' ') + ']' : '';
  };

  qv.window = (ms) => {
    qv.agentUntil = Date.now() + ms;
    return qv.userSeq;
  };
  qv.state = () => ({userSeq: qv.userSeq, url: String(location.href), title: document.title,
                     ready: document.readyState});
  qv.element = (ref) => {
    const el = qv.refs.get(ref);
    return el && el.isConnected ? el : null;
  };
  qv.rect = (ref) => {
    const el = qv.element(ref);
    if (!el) return null;
    try {
      el.scrollIntoView({block: 'center', inline: 'center'});
    } catch (e) {
    }
    const r = el.getBoundingClientRect();
    const tag = tagOf(el);
    const type = typeOf(el);
    if (r.width <= 0 && r.height <= 0) return {hidden: true, tag, type};
    return {x: r.left + r.width / 2, y: r.top + r.height / 2, width: r.width, height: r.height, tag, type};
  };
  qv.focus = (ref) => {
    const el = qv.element(ref);
    if (!el) return {ok: false, reason: 'the ref is not on this page any more'};
    try {
      el.focus();
    } catch (e) {
    }
    const active = document.activeElement;
    return {ok: active === el || (active != null && el.contains(active)), reason: 'the element refused focus'};
  };
  qv.select = (ref, wanted) => {
    const el = qv.element(ref);
    if (!el) return {ok: false, reason: 'the ref is not on this page any more'};
    if (tagOf(el) !== 'select') return {ok: false, reason: 'element ' + tagOf(el) + ' is not a select'};
    const options = Array.from(el.options);
    const chosen = [];
    for (const w of wanted) {
      const o = options.find((x) => x.value === w) || options.find((x) => flat(x.label || x.text) === w);
      if (!o) return {ok: false, reason: 'no option has the value or label ' + JSON.stringify(w)};
      chosen.push(o);
    }
    if (chosen.length > 1 && !el.multiple) return {ok: false, reason: 'this select accepts one option'};
    for (const o of options) o.selected = false;
    for (const o of chosen) o.selected = true;
    el.dispatchEvent(new Event('input', {bubbles: true}));
    el.dispatchEvent(new Event('change', {bubbles: true}));
    return {ok: true, selected: chosen.map((o) => o.value)};
  };
  qv.snapshot = (selector, budget) => {
    qv.refs = new Map();
    qv.next = 1;
    let root = document.body || document.documentElement;
    if (selector) {
      root = document.querySelector(selector);
      if (!root) return {error: 'no element matches the selector'};
    }
    const lines = [];
    let left = budget;
    const indent = (depth) => '  '.repeat(Math.min(depth, 20));
    const walk = (el, depth) => {
      if (left <= 0 || depth > 40) return;
      for (const node of el.childNodes) {
        if (left <= 0) return;
        if (node.nodeType === Node.TEXT_NODE) {
          const text = flat(node.textContent);
          if (text) {
            lines.push(indent(depth) + '- text: ' + clip(text, 200));
            left -= 1;
          }
          continue;
        }
        if (node.nodeType !== Node.ELEMENT_NODE) continue;
        if (SKIP.has(tagOf(node)) || !visible(node)) continue;
        if (interactive(node)) {
          const ref = 'e' + qv.next;
          qv.next += 1;
          qv.refs.set(ref, node);
          left -= 1;
          lines.push(indent(depth) + '- ' + (roleOf(node) || 'control') + named(nameOf(node, true)) + attrsOf(node) +
                     ' [ref=' + ref + ']');
          const tag = tagOf(node);
          if (node.childElementCount > 0 && tag !== 'select' && tag !== 'textarea' &&
              node.querySelector(ACTIONABLE)) {
            walk(node, depth + 1);
          }
          continue;
        }
        const role = roleOf(node);
        if (role) {
          left -= 1;
          lines.push(indent(depth) + '- ' + role + named(nameOf(node, node.childElementCount === 0)));
          if (node.childElementCount > 0) walk(node, depth + 1);
          continue;
        }
        walk(node, depth);
      }
    };
    walk(root, 0);
    return {url: String(location.href), title: document.title, tree: lines.join('\n'), refs: qv.next - 1,
            userSeq: qv.userSeq, truncated: left <= 0};
  };
  Object.defineProperty(globalThis, '__qv', {value: qv, configurable: false, enumerable: false, writable: false});
})())js";

}  // namespace tw::browser::cdp
