// The end notice: when it may be offered, the permission asked for once, the choice kept,
// and a notice only for a hidden tab.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { EndNotice, NOTIFY_KEY } from './notify.js';

// A browser's Notification whose permission request answers `answer`, and which records
// every notice made.
function fakeBrowser(permission, answer = permission) {
  const shown = [];
  let asked = 0;
  class Notification {
    constructor(title, options) {
      shown.push({ title, body: options.body });
    }

    close() {}

    static async requestPermission() {
      asked++;
      Notification.permission = answer;
      return answer;
    }
  }
  Notification.permission = permission;
  const items = new Map();
  const storage = { getItem: (k) => (items.has(k) ? items.get(k) : null), setItem: (k, v) => items.set(k, String(v)) };
  const document = { visibilityState: 'visible' };
  return { Notification, storage, document, shown, asked: () => asked, items };
}

test('it is offered where the API exists and the permission was not refused', () => {
  const cases = [['default', true], ['granted', true], ['denied', false]];
  for (const [permission, offered] of cases) {
    assert.equal(new EndNotice(fakeBrowser(permission)).available(), offered, permission);
  }
  const none = fakeBrowser('default');
  assert.equal(new EndNotice({ ...none, Notification: undefined }).available(), false);
});

test('turning it on asks for the permission once, and the choice is kept', async () => {
  const browser = fakeBrowser('default', 'granted');
  const notice = new EndNotice(browser);
  assert.equal(notice.on(), false);
  assert.equal(await notice.toggle(), true);
  assert.equal(browser.asked(), 1);
  assert.equal(browser.items.get(NOTIFY_KEY), 'on');
  // A later page of the same browser is on without asking again.
  assert.equal(new EndNotice(browser).on(), true);
  assert.equal(await notice.toggle(), false, 'a second press turns it off');
  assert.equal(new EndNotice(browser).on(), false);
  assert.equal(await notice.toggle(), true, 'and on again, without asking');
  assert.equal(browser.asked(), 1);
});

test('a refused permission leaves it off and no longer offered', async () => {
  const browser = fakeBrowser('default', 'denied');
  const notice = new EndNotice(browser);
  assert.equal(await notice.toggle(), false);
  assert.equal(notice.available(), false);
  assert.equal(notice.ended('build', 'exit 0'), false);
  assert.equal(browser.shown.length, 0);
});

test('the end is told only while the tab is hidden, with the title and how it ended', async () => {
  const browser = fakeBrowser('granted');
  const notice = new EndNotice(browser);
  assert.equal(notice.ended('build', 'exit 1'), false, 'not turned on');
  await notice.toggle();
  assert.equal(notice.ended('build', 'exit 1'), false, 'visible');
  browser.document.visibilityState = 'hidden';
  assert.equal(notice.ended('build', 'interrupted'), true);
  assert.deepEqual(browser.shown, [{ title: 'build', body: 'interrupted' }]);
});
