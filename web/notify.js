// A notification when the stream ends while its tab is hidden, for whoever asked for one.
// The choice is kept in the browser's storage; the browser's permission is asked for only
// when it is first turned on.

export const NOTIFY_KEY = 'ruxo.notify';

/// The end notice of one page. `env` holds what it uses of the browser: Notification (the
/// constructor, or undefined where there is none), storage (localStorage) and document.
export class EndNotice {
  constructor({ Notification, storage, document }) {
    this.Notification = Notification;
    this.storage = storage;
    this.document = document;
  }

  // Whether it can be turned on here: the API exists and the permission was not refused.
  available() {
    return typeof this.Notification === 'function' && this.Notification.permission !== 'denied';
  }

  // Whether a notice will be shown when the stream ends.
  on() {
    return this.available() && this.Notification.permission === 'granted' && this.read() === 'on';
  }

  read() {
    try {
      return this.storage.getItem(NOTIFY_KEY);
    } catch {
      return null;
    }
  }

  write(value) {
    try {
      this.storage.setItem(NOTIFY_KEY, value);
    } catch {
      // storage may be refused; the choice then lasts for this page only
    }
  }

  // Turns it on (asking for the permission if it is not granted yet) or off; resolves
  // with whether it is on.
  async toggle() {
    if (this.on()) {
      this.write('off');
      return false;
    }
    if (!this.available()) return false;
    let permission = this.Notification.permission;
    if (permission !== 'granted') permission = await this.Notification.requestPermission();
    this.write(permission === 'granted' ? 'on' : 'off');
    return this.on();
  }

  // The stream ended: `title` is the stream's, `state` how it ended ("exit 3",
  // "interrupted"). Shows a notice if it is on and nobody is looking; true if it did.
  ended(title, state) {
    if (!this.on() || this.document.visibilityState !== 'hidden') return false;
    const notice = new this.Notification(title, { body: state, tag: 'ruxo-end' });
    notice.onclick = () => {
      if (typeof window !== 'undefined') window.focus();
      notice.close();
    };
    return true;
  }
}
