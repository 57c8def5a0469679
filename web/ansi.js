// The colours of a stored line of output: colour states (SGR and OSC 8 links) and a line's
// runs of one state each. Pure functions of their input, no page needed.

// ---- SGR state --------------------------------------------------------------------------
// A colour state is interned: equal states are the same object. fg and bg are -1 for the
// default, 0-255 for the 256 colours, 256 + 0xRRGGBB for truecolour; link is the address
// that the text is a link to (an OSC 8 hyperlink), or ''.

export const BOLD = 1;
export const FAINT = 2;
export const ITALIC = 4;
export const UNDERLINE = 8;
export const INVERSE = 16;
export const STRIKE = 32;

const states = new Map();
export function makeState(fg, bg, flags, link = '') {
  const key = `${fg},${bg},${flags},${link}`;
  let state = states.get(key);
  if (!state) {
    // `next` remembers where SGR parameters lead from here: most output repeats a few.
    state = Object.freeze({ fg, bg, flags, link, key, next: new Map() });
    if (states.size < 65536) states.set(key, state);
  }
  return state;
}
export const DEFAULT = makeState(-1, -1, 0);

function paletteIndex(text) {
  const n = Number(text);
  return Number.isInteger(n) && n >= 0 && n <= 255 ? n : null;
}

function trueColour(parts) {
  if (parts.length < 3) return null;
  let rgb = 0;
  for (let i = 0; i < 3; i++) {
    const n = Number(parts[i]);
    if (!Number.isInteger(n) || n < 0 || n > 255) return null;
    rgb = rgb * 256 + n;
  }
  return 256 + rgb;
}

// The state after the SGR parameters `params` ("1;31", "38;5;208", "38:2::10:20:30").
export function applySgr(state, params) {
  let after = state.next.get(params);
  if (after === undefined) {
    after = parseSgr(state, params);
    if (state.next.size < 256) state.next.set(params, after);
  }
  return after;
}

function parseSgr(state, params) {
  let { fg, bg, flags } = state;
  const parts = params === '' ? ['0'] : params.split(';');
  for (let i = 0; i < parts.length; i++) {
    const part = parts[i];
    const sub = part.includes(':') ? part.split(':') : null;
    const code = Number(sub ? sub[0] : part);
    if (code === 38 || code === 48 || code === 58) {
      let colour = null;
      if (sub) {
        if (sub[1] === '5') colour = paletteIndex(sub[2]);
        else if (sub[1] === '2') colour = trueColour(sub.length >= 6 ? sub.slice(3) : sub.slice(2));
      } else if (parts[i + 1] === '5') {
        colour = paletteIndex(parts[i + 2]);
        i += 2;
      } else if (parts[i + 1] === '2') {
        colour = trueColour(parts.slice(i + 2, i + 5));
        i += 4;
      }
      if (colour === null || code === 58) continue;
      if (code === 38) fg = colour;
      else bg = colour;
      continue;
    }
    if (code === 0 || part === '') {
      fg = -1;
      bg = -1;
      flags = 0;
    } else if (code === 1) flags |= BOLD;
    else if (code === 2) flags |= FAINT;
    else if (code === 3) flags |= ITALIC;
    else if (code === 4) flags = sub && sub[1] === '0' ? flags & ~UNDERLINE : flags | UNDERLINE;
    else if (code === 7) flags |= INVERSE;
    else if (code === 9) flags |= STRIKE;
    else if (code === 21) flags |= UNDERLINE;
    else if (code === 22) flags &= ~(BOLD | FAINT);
    else if (code === 23) flags &= ~ITALIC;
    else if (code === 24) flags &= ~UNDERLINE;
    else if (code === 27) flags &= ~INVERSE;
    else if (code === 29) flags &= ~STRIKE;
    else if (code >= 30 && code <= 37) fg = code - 30;
    else if (code === 39) fg = -1;
    else if (code >= 40 && code <= 47) bg = code - 40;
    else if (code === 49) bg = -1;
    else if (code >= 90 && code <= 97) fg = code - 90 + 8;
    else if (code >= 100 && code <= 107) bg = code - 100 + 8;
  }
  return makeState(fg, bg, flags, state.link);
}

// The state with text linked to `link` ('' for none); colours stay.
export function withLink(state, link) {
  return state.link === link ? state : makeState(state.fg, state.bg, state.flags, link);
}

// The sequences a stored line holds, which take no room on screen: colours (SGR) and
// hyperlinks (OSC 8, ended by ST), as the screen writes them.
const SGR = /\x1b\[([0-9;:]*)m|\x1b\]8;[^;\x07\x1b]*;([^\x07\x1b]*)\x1b\\/g;
export const SGR_ANY = /\x1b\[[0-9;:]*m|\x1b\]8;[^;\x07\x1b]*;[^\x07\x1b]*\x1b\\/g;
export const SEQUENCE = SGR;

// The state after one of those sequences, as matched by SEQUENCE.
export function applySequence(state, match) {
  return match[1] !== undefined ? applySgr(state, match[1]) : withLink(state, match[2]);
}

export function stateAfter(state, text) {
  return scanColours(state, text).state;
}

// One pass over a line's text: the colour state after it, and the characters it takes on
// screen (tabs as 8, colour sequences as none).
export function scanColours(state, text) {
  SGR.lastIndex = 0;
  let hidden = 0;
  let match;
  while ((match = SGR.exec(text)) !== null) {
    state = applySequence(state, match);
    hidden += match[0].length;
  }
  let width = text.length - hidden;
  for (let at = text.indexOf('\t'); at >= 0; at = text.indexOf('\t', at + 1)) width += 7;
  return { state, width };
}

// Runs a line is shown in at most: past them, the rest of the line is one run in the state
// reached there, so that a line of a million colour changes costs what a few thousand do.
export const MAX_RUNS = 4000;

// A line's text as runs of one state each: [text, state, text, state, ...], at most
// MAX_RUNS of them. The texts joined are the line without its colour sequences.
export function runsOf(text, state, maxRuns = MAX_RUNS) {
  const runs = [];
  SGR.lastIndex = 0;
  let from = 0;
  let match;
  while ((match = SGR.exec(text)) !== null) {
    if (match.index > from) {
      if (runs.length >= 2 * (maxRuns - 1)) break;
      runs.push(text.slice(from, match.index), state);
    }
    state = applySequence(state, match);
    from = SGR.lastIndex;
  }
  if (from < text.length) {
    const rest = match === null ? text.slice(from) : text.slice(from).replace(SGR_ANY, '');
    if (rest) runs.push(rest, state);
  }
  return runs;
}


// Text holding a control character other than tab and line feed, or an escape sequence.
export const NEEDS_CLEANING = /[\x00-\x08\x0b-\x1f\x7f]/;

// The characters a line's text takes on screen: tabs as 8, colour sequences as none.
export function widthOf(text) {
  const plain = text.includes('\x1b') ? text.replace(SGR_ANY, '') : text;
  let width = plain.length;
  for (let at = plain.indexOf('\t'); at >= 0; at = plain.indexOf('\t', at + 1)) width += 7;
  return width;
}
