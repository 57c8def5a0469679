// Addresses in a line of output, and the characters that could disguise them.
//
// Every step is linear in the line: a line of a hundred thousand closing brackets after
// an address costs what reading it once does.

// Bidirectional controls: embeddings, overrides and isolates. Shown as they are, they
// reorder the text around them, so that an address can read as another; the page shows
// them as visible escapes instead, and an address ends at them.
export const BIDI_CONTROLS = /[\u202a-\u202e\u2066-\u2069]/;
const BIDI_SPLIT = /([\u202a-\u202e\u2066-\u2069])/;

// An address runs to the first space, quote, angle bracket, bidirectional control or mark.
const ADDRESS = /\bhttps?:\/\/[^\s<>"'`\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]+/g;
const SENTENCE_PUNCTUATION = '.,;:!?*\'';

// How a bidirectional control is shown: "<U+202E>".
export function escapeBidi(control) {
  return `<U+${control.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}>`;
}

// `text` cut at its bidirectional controls: [text, control, text, control, ..., text].
export function splitBidi(text) {
  return text.split(BIDI_SPLIT);
}

function count(text, char) {
  let n = 0;
  for (let at = text.indexOf(char); at >= 0; at = text.indexOf(char, at + 1)) n++;
  return n;
}

// `url` without what follows it in a sentence: trailing punctuation, and a closing
// bracket that closes one opened before the address.
export function trimAddress(url) {
  let end = url.length;
  const opened = count(url, '(');
  let closed = count(url, ')');
  const squareOpened = count(url, '[');
  let squareClosed = count(url, ']');
  for (; end > 0; end--) {
    const last = url[end - 1];
    if (SENTENCE_PUNCTUATION.includes(last) || last === '}') continue;
    if (last === ')' && opened < closed) {
      closed--;
      continue;
    }
    if (last === ']' && squareOpened < squareClosed) {
      squareClosed--;
      continue;
    }
    break;
  }
  return url.slice(0, end);
}

function isWebAddress(url) {
  try {
    const parsed = new URL(url);
    return (parsed.protocol === 'http:' || parsed.protocol === 'https:') && parsed.host !== '';
  } catch {
    return false;
  }
}

// The http and https addresses in `plain`: [from, to, url] each, in order.
export function linksIn(plain) {
  if (!plain.includes('http')) return [];
  const found = [];
  ADDRESS.lastIndex = 0;
  let match;
  while ((match = ADDRESS.exec(plain)) !== null) {
    const url = trimAddress(match[0]);
    if (isWebAddress(url)) found.push([match.index, match.index + url.length, url]);
  }
  return found;
}
