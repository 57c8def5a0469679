// The addresses found in a line, and the characters that could disguise them.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { escapeBidi, linksIn, splitBidi, trimAddress } from './links.js';

test('trailing punctuation and unmatched closing brackets are not part of an address', () => {
  const cases = [
    ['https://example.com/path?q=1.', 'https://example.com/path?q=1'],
    ['https://example.com/a,', 'https://example.com/a'],
    ['https://example.com/x)', 'https://example.com/x'],
    ['https://en.example.org/wiki/Foo_(bar)', 'https://en.example.org/wiki/Foo_(bar)'],
    ['https://en.example.org/wiki/Foo_(bar))', 'https://en.example.org/wiki/Foo_(bar)'],
    ['https://example.com/a[1]', 'https://example.com/a[1]'],
    ['https://example.com/a]]', 'https://example.com/a'],
    ['https://example.com/a}', 'https://example.com/a'],
    ['https://example.com/a).;', 'https://example.com/a'],
    ['https://example.com/(a).', 'https://example.com/(a)'],
  ];
  for (const [url, want] of cases) assert.equal(trimAddress(url), want, url);
});

test('a run of closing brackets after an address is trimmed in one pass', () => {
  // Trimming that counts the brackets again for each one takes minutes here.
  for (const bracket of [')', ']']) {
    const line = `see http://a.example/${bracket.repeat(150_000)}`;
    const started = process.hrtime.bigint();
    assert.deepEqual(linksIn(line), [[4, 21, 'http://a.example/']]);
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    assert.ok(seconds < 5, `${seconds} s for ${bracket}`);
  }
});

test('only http and https addresses with a host are links', () => {
  const line = 'see https://example.com/path?q=1. and (https://example.org/x) javascript:alert(1) ' +
      'ftp://example.net/f http:// https://';
  assert.deepEqual(linksIn(line), [
    [4, 32, 'https://example.com/path?q=1'],
    [39, 60, 'https://example.org/x'],
  ]);
});

test('an address ends at a bidirectional control', () => {
  const line = '\u202ehttps://evil.example/\u202dhttps://good.example.com\u202c';
  const links = linksIn(line);
  assert.deepEqual(links.map(([, , url]) => url), ['https://evil.example/', 'https://good.example.com']);
  for (const [from, to, url] of links) assert.equal(line.slice(from, to), url);
});

test('bidirectional controls are cut out and shown by their code', () => {
  assert.deepEqual(splitBidi('a\u202eb\u2066c'), ['a', '\u202e', 'b', '\u2066', 'c']);
  assert.deepEqual(splitBidi('plain'), ['plain']);
  const shown = [0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069]
    .map((code) => escapeBidi(String.fromCodePoint(code)));
  assert.deepEqual(shown, ['<U+202A>', '<U+202B>', '<U+202C>', '<U+202D>', '<U+202E>',
    '<U+2066>', '<U+2067>', '<U+2068>', '<U+2069>']);
});
