// The grammar of meeting-action links in the browser: the twin of the server's action_links
// module, held to it by one shared table of cases (tests/action_links_vectors.json).
//   ActionLinks.parse(href, hosts) -> action object, or null when `href` is not an action link
//   ActionLinks.build(base, action) -> the web link "<base>/go/<action path>"
// Forms: web links on one of `hosts` ("https://host/go/chat/hi"), meeting links
// ("lm:meet/chat/hi") and deck links ("lm:point/Deck/slide/f9").
(function (root) {
  'use strict';

  const ACTIONS = ['spotlight', 'unspotlight', 'chat', 'timer', 'music', 'slide', 'video'];
  // 2^53 - 1: the largest whole number both this script and the server hold exactly.
  const MAX_EXACT = 9007199254740991;

  // Only ASCII white space counts (the server trims the same set).
  const strip = (s) => String(s).replace(/^[ \t\r\n\v\f]+|[ \t\r\n\v\f]+$/g, '');
  const asciiLower = (s) => s.replace(/[A-Z]+/g, (c) => c.toLowerCase());

  function hexValue(b) {
    if (b >= 0x30 && b <= 0x39) return b - 0x30;
    if (b >= 0x61 && b <= 0x66) return b - 0x61 + 10;
    if (b >= 0x41 && b <= 0x46) return b - 0x41 + 10;
    return -1;
  }

  // Each "%XX" becomes its byte, the bytes are read as UTF-8 (invalid sequences become U+FFFD);
  // "+" stays "+", and a "%" without two hex digits stays as it is.
  function percentDecode(text) {
    const bytes = new TextEncoder().encode(text);
    const out = new Uint8Array(bytes.length);
    let n = 0;
    for (let i = 0; i < bytes.length; i++) {
      if (bytes[i] === 0x25 && i + 2 < bytes.length && hexValue(bytes[i + 1]) >= 0 && hexValue(bytes[i + 2]) >= 0) {
        out[n++] = hexValue(bytes[i + 1]) * 16 + hexValue(bytes[i + 2]);
        i += 2;
      } else {
        out[n++] = bytes[i];
      }
    }
    return new TextDecoder('utf-8', { ignoreBOM: true }).decode(out.subarray(0, n));
  }

  // Every byte of the UTF-8 text but ASCII letters, digits and "_.-~" as %XX ("/" included).
  function percentEncode(text) {
    let out = '';
    for (const b of new TextEncoder().encode(text)) {
      const keep = (b >= 0x41 && b <= 0x5a) || (b >= 0x61 && b <= 0x7a) || (b >= 0x30 && b <= 0x39) ||
        b === 0x2d || b === 0x2e || b === 0x5f || b === 0x7e;
      out += keep ? String.fromCharCode(b) : '%' + b.toString(16).toUpperCase().padStart(2, '0');
    }
    return out;
  }

  // A timer argument: "stop", minutes ":" seconds (0-59, one digit allowed), or whole seconds.
  function readDuration(raw) {
    const t = strip(raw);
    if (t === 'stop') return 'stop';
    let m = /^([0-9]+):([0-9]|[0-5][0-9])$/.exec(t);
    if (m) {
      const minutes = Number(m[1]);
      if (minutes > Math.floor((MAX_EXACT - 59) / 60)) return null;
      return minutes * 60 + Number(m[2]);
    }
    if (!/^[0-9]+$/.test(t)) return null;
    const seconds = Number(t);
    return seconds > MAX_EXACT ? null : seconds;
  }

  function fromSegments(seg) {
    if (!seg.length) return null;
    const name = seg[0];
    const arg = (i) => (i + 1 < seg.length && seg[i + 1] !== '' ? seg[i + 1] : null);
    switch (name) {
      case 'spotlight':
      case 'unspotlight': {
        const who = arg(0);
        if (who === null && name === 'spotlight') return null;
        return { action: name, who: who ?? '' };
      }
      case 'chat': {
        const text = arg(0);
        return text === null ? null : { action: 'chat', text };
      }
      case 'timer': {
        const text = arg(0);
        const seconds = text === null ? null : readDuration(text);
        return seconds === null ? null : { action: 'timer', seconds };
      }
      case 'music': {
        const source = arg(0);
        return source === null ? null : { action: 'music', source };
      }
      case 'slide': {
        const kind = arg(0), deck = arg(1), slide = arg(2);
        if ((kind !== 'g' && kind !== 'l') || deck === null || slide === null) return null;
        return { action: 'slide', provider: kind === 'g' ? 'google' : 'lumaro', deck, slide };
      }
      case 'video': {
        const kind = arg(0), target = arg(1);
        if (target === null) return null;
        if (kind === 'g') return { action: 'video', provider: 'google', file: target };
        if (kind === 'u') return { action: 'video', provider: 'url', url: target };
        return null;
      }
      default:
        return null;
    }
  }

  function parseMeetingLink(text) {
    const m = /^lm:meet\/([A-Za-z]+)(?:\/([\s\S]*))?$/.exec(text);
    if (!m) return null;
    const seg = [asciiLower(m[1])];
    if (m[2] !== undefined) seg.push(percentDecode(m[2]));
    return fromSegments(seg);
  }

  function parseDeckLink(text) {
    if (asciiLower(text.slice(0, 9)) !== 'lm:point/') return null;
    const rest = text.slice(9);
    const slash = rest.indexOf('/');
    if (slash <= 0) return null;
    const deck = rest.slice(0, slash), after = rest.slice(slash);
    if (asciiLower(after.slice(0, 7)) !== '/slide/') return null;
    const slide = after.slice(7);
    if (slide === '' || /[/?#]/.test(slide)) return null;
    return { action: 'slide', provider: 'lumaro', deck: percentDecode(deck), slide: percentDecode(slide) };
  }

  function parseWebLink(text, hosts) {
    const m = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/?#]*)([^?#]*)/.exec(text);
    if (!m) return null;
    const scheme = asciiLower(m[1]);
    const host = m[2].slice(m[2].lastIndexOf('@') + 1);
    if ((scheme !== 'http' && scheme !== 'https') || host === '') return null;
    const lhost = asciiLower(host);
    const origin = scheme + '://' + lhost;
    const ours = (Array.isArray(hosts) ? hosts : []).some((h) => {
      const v = asciiLower(String(h).replace(/\/+$/, ''));
      return v !== '' && (v === origin || v === lhost);
    });
    if (!ours) return null;
    const path = m[3];
    const go = path.indexOf('/go/');
    if (go < 0) return null;
    const seg = path.slice(go + 4).split('/');
    if (seg.length && seg[seg.length - 1] === '') seg.pop();
    return fromSegments(seg.map(percentDecode));
  }

  function parse(href, hosts) {
    const text = strip(href ?? '');
    return parseMeetingLink(text) || parseDeckLink(text) || parseWebLink(text, hosts);
  }

  function textOf(action, key) {
    const v = action == null ? undefined : action[key];
    if (v === undefined || v === null) return '';
    if (typeof v === 'string') return v;
    if (typeof v === 'number' || typeof v === 'boolean') return String(v);
    return JSON.stringify(v);
  }

  function build(base, action) {
    const name = textOf(action, 'action');
    const enc = (key) => percentEncode(textOf(action, key));
    let path;
    switch (name) {
      case 'spotlight': path = 'spotlight/' + enc('who'); break;
      case 'unspotlight': path = enc('who') === '' ? 'unspotlight' : 'unspotlight/' + enc('who'); break;
      case 'chat': path = 'chat/' + enc('text'); break;
      case 'timer': path = 'timer/' + enc('seconds'); break;
      case 'music': path = 'music/' + enc('source'); break;
      case 'slide':
        path = 'slide/' + (textOf(action, 'provider') === 'google' ? 'g/' : 'l/') + enc('deck') + '/' + enc('slide');
        break;
      case 'video':
        path = textOf(action, 'provider') === 'google' ? 'video/g/' + enc('file') : 'video/u/' + enc('url');
        break;
      default:
        throw new Error('not an action: ' + name);
    }
    return String(base).replace(/\/+$/, '') + '/go/' + path;
  }

  root.ActionLinks = { ACTIONS, parse, build, readDuration, percentDecode, percentEncode };
})(typeof globalThis !== 'undefined' ? globalThis : this);
