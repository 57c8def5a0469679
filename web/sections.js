// Sections of a build log, as CI systems mark them, folded and opened:
//   GitHub      ::group::title  …  ::endgroup::                      (folded)
//   GitLab      ESC[0Ksection_start:UNIXTIME:name[collapsed=true]\r ESC[0K title
//               …  ESC[0Ksection_end:UNIXTIME:name\r ESC[0K           (open unless collapsed)
//   Buildkite   --- title (folded), +++ title (open), ~~~ title (folded); each ends where
//               the next one starts or the section around it ends; ^^^ +++ opens the
//               last one
// Sections nest. A section's header line shows its title; an end marker's line is never
// shown, and keeps its number. A section that ended shows how long it took: from when its
// first line arrived to when its last one did, or where those are not known, by GitLab's
// times in its markers. The rows on show are the lines that no folded section
// hides, kept as they arrive and made again when a section is folded or opened.

const GITHUB_START = /^::group::(.*)$/;
const GITHUB_END = /^::endgroup::\s*$/;
const GITLAB_START = /section_start:(\d+):([^\s[\r\x1b]+)(?:\[([^\]]*)\])?\r/;
const GITLAB_END = /section_end:(\d+):([^\s\r\x1b]+)/;
const BUILDKITE = /^(---|\+\+\+|~~~) (.*\S.*)$/;
const BUILDKITE_OPEN = /^\^\^\^ \+\+\+\s*$/;

// A line can be a marker only if it starts with one of these (or holds "section_").
// (A table by character code: looked up for every line.)
const MARKER_START = new Uint8Array(128);
for (const c of ':-+~^') MARKER_START[c.charCodeAt(0)] = 1;
const COLON = ':'.charCodeAt(0);
const BUILDKITE_START = new Set([...'-+~^'].map((c) => c.charCodeAt(0)));

export function mayBeMarker(text) {
  return mayStartMarker(text) || text.includes('section_');
}

// The same for a line without escape sequences, which cannot hold GitLab's markers.
export function mayStartMarker(text) {
  const first = text.charCodeAt(0);   // NaN for an empty line
  return first < 128 && MARKER_START[first] === 1;
}

// What a raw line marks: null, or { start: true, kind, title, name, folded, time } for a
// section's start, { end: true, kind, name, time } for its end, or { open: true, kind }
// for opening the last section of a kind. GitHub's and Buildkite's markers are looked
// for only in lines that start as theirs do.
export function markerOf(raw) {
  const first = raw.charCodeAt(0);
  let match = null;
  if (first === COLON) {
    match = GITHUB_START.exec(raw);
    if (match) return { start: true, kind: 'github', title: match[1].trim(), folded: true };
    if (GITHUB_END.test(raw)) return { end: true, kind: 'github' };
  } else if (BUILDKITE_START.has(first)) {
    if (BUILDKITE_OPEN.test(raw)) return { open: true, kind: 'buildkite' };
    match = BUILDKITE.exec(raw);
    if (match) return { start: true, kind: 'buildkite', title: match[2].trim(), folded: match[1] !== '+++' };
  }
  if (!raw.includes('section_')) return null;
  match = GITLAB_START.exec(raw);
  if (match) {
    const folded = /(?:^|,)\s*collapsed\s*=\s*true\s*(?:,|$)/.test(match[3] || '');
    return { start: true, kind: 'gitlab', name: match[2], time: Number(match[1]), folded };
  }
  match = GITLAB_END.exec(raw);
  if (match) return { end: true, kind: 'gitlab', name: match[2], time: Number(match[1]) };
  return null;
}

/// A section: its header line `start`, its last line `end` (-1 while it is open), the
/// section around it, and whether it is folded.
class Section {
  constructor(marker, start, parent) {
    this.kind = marker.kind;
    this.name = marker.name ?? '';
    this.title = marker.title ?? '';
    this.folded = marker.folded;
    this.startTime = marker.time ?? null;
    this.endTime = null;
    this.start = start;
    this.end = -1;
    this.parent = parent;
  }

  // Seconds from start to end, where the markers said when.
  markedDuration() {
    return this.startTime !== null && this.endTime !== null ? Math.max(0, this.endTime - this.startTime) : null;
  }

  contains(index) {
    return index > this.start && (this.end < 0 || index <= this.end);
  }
}

/// The sections of a log. `timeOf(index)`: when line `index` arrived, in Unix ms (NaN when
/// not known).
export class Sections {
  constructor(timeOf = () => NaN) {
    this.timeOf = timeOf;
    this.list = [];            // every section, by header line
    this.open = [];            // the sections not yet ended, outermost first
    this.markers = [];         // lines of end markers, ascending
    this.rows = new Int32Array(1024);   // the lines on show, ascending
    this.rowCount = 0;
    this.lineCount = 0;        // lines seen
    this.foldedOpen = 0;       // open sections that are folded
    this.version = 0;          // counts changes to the sections, for their headers on show
  }

  // True once anything is hidden or has been: the rows are then not simply the lines.
  active() {
    return this.list.length > 0 || this.markers.length > 0;
  }

  // A finished line `index`, and the marker its raw text held (markerOf), or null.
  // Returns whether it is a marker that ends a section, or starts one.
  take(index, marker) {
    if (!this.active()) {
      if (marker === null) return false;
      this.lineCount = index;
      this.rebuild();
    }
    let hidden;
    let taken = false;
    if (marker && marker.start) {
      if (marker.kind === 'buildkite') this.closeBuildkite(index - 1);
      hidden = this.foldedOpen > 0;
      const section = new Section(marker, index, this.open[this.open.length - 1] ?? null);
      this.list.push(section);
      this.open.push(section);
      if (section.folded) this.foldedOpen++;
      this.version++;
      taken = true;
    } else if (marker && marker.open) {
      // Opens the last section of its kind; the line itself is never shown.
      for (let i = this.list.length - 1; i >= 0; i--) {
        if (this.list[i].kind !== marker.kind) continue;
        if (this.list[i].folded) this.setFolded(this.list[i], false);
        break;
      }
      this.markers.push(index);
      hidden = true;
      taken = true;
    } else if (marker && marker.end && this.findOpen(marker) >= 0) {
      const at = this.findOpen(marker);
      this.markers.push(index);
      hidden = true;
      if (marker.time !== undefined) this.open[at].endTime = marker.time;
      this.closeFrom(at, index);
      this.version++;
      taken = true;
    } else {
      hidden = this.foldedOpen > 0;
    }
    this.lineCount = index + 1;
    if (!hidden) this.pushRow(index);
    return taken;
  }

  // Whether `marker` ends a section that is open.
  ends(marker) {
    return this.findOpen(marker) >= 0;
  }

  // The innermost open section that `marker` ends, or -1.
  findOpen(marker) {
    for (let i = this.open.length - 1; i >= 0; i--) {
      const section = this.open[i];
      if (section.kind === marker.kind && (marker.kind !== 'gitlab' || section.name === marker.name)) return i;
    }
    return -1;
  }

  // Ends the open sections from position `at` in, their last line `last`.
  closeFrom(at, last) {
    while (this.open.length > at) {
      const section = this.open.pop();
      section.end = last;
      if (section.folded) this.foldedOpen--;
    }
  }

  // A Buildkite section ends where the next one starts, with what is inside it.
  closeBuildkite(last) {
    const at = this.open.length - 1;
    if (at >= 0 && this.open[at].kind === 'buildkite') this.closeFrom(at, last);
  }

  pushRow(index) {
    if (this.rowCount >= this.rows.length) {
      const grown = new Int32Array(this.rows.length * 2);
      grown.set(this.rows);
      this.rows = grown;
    }
    this.rows[this.rowCount++] = index;
  }

  // Whether the unfinished last line is on show.
  tailShown() {
    return this.foldedOpen === 0;
  }

  // The section whose header is line `index`, or null.
  headerAt(index) {
    const at = this.sectionAt(index);
    return at >= 0 ? this.list[at] : null;
  }

  sectionAt(index) {
    let lo = 0;
    let hi = this.list.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.list[mid].start < index) lo = mid + 1;
      else hi = mid;
    }
    return lo < this.list.length && this.list[lo].start === index ? lo : -1;
  }

  // Folds or opens `section`; the rows are made again.
  setFolded(section, folded) {
    if (section.folded === folded) return;
    section.folded = folded;
    if (section.end < 0) this.foldedOpen += folded ? 1 : -1;
    this.version++;
    this.rebuild();
  }

  // Opens every section around line `index`; true if any was folded.
  reveal(index) {
    let changed = false;
    for (const section of this.list) {
      if (section.start >= index) break;
      if (section.folded && section.contains(index)) {
        section.folded = false;
        if (section.end < 0) this.foldedOpen--;
        changed = true;
      }
    }
    if (changed) {
      this.version++;
      this.rebuild();
    }
    return changed;
  }

  rebuild() {
    const count = this.lineCount;
    if (this.rows.length < count) this.rows = new Int32Array(Math.max(count, this.rows.length * 2));
    let rows = 0;
    let marker = 0;
    let next = 0;     // the next section by header line
    for (let i = 0; i < count;) {
      while (marker < this.markers.length && this.markers[marker] < i) marker++;
      if (marker < this.markers.length && this.markers[marker] === i) {
        i++;
        continue;
      }
      this.rows[rows++] = i;
      while (next < this.list.length && this.list[next].start < i) next++;
      const section = next < this.list.length && this.list[next].start === i ? this.list[next] : null;
      i = section && section.folded ? (section.end < 0 ? count : section.end + 1) : i + 1;
    }
    this.rowCount = rows;
  }

  // Seconds by the section's own markers where they carry times (GitLab's: the job's
  // clock, right even for a log uploaded after the run), else from the arrival of its
  // first line to that of its last; null while it is open, or when neither says.
  duration(section) {
    if (section.end < 0) return null;
    const marked = section.markedDuration();
    if (marked !== null) return marked;
    const from = this.timeOf(section.start);
    const to = this.timeOf(section.end);
    if (from === from && to === to) return Math.max(0, to - from) / 1000;
    return null;
  }

  // The lines inside `section` so far, end markers not counted.
  size(section) {
    const last = section.end < 0 ? this.lineCount - 1 : section.end;
    return last - section.start - (this.markersBefore(last + 1) - this.markersBefore(section.start + 1));
  }

  // End markers on lines before `index`.
  markersBefore(index) {
    let lo = 0;
    let hi = this.markers.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.markers[mid] < index) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
}
