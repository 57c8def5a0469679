// Line times: when each line of the log reached the server, shown in a gutter before the
// line as the local time of day (14:03:07.042) or as the time since the stream began
// (+2:05.310, and +1:02:03 past an hour); and how long a section took ("1.5s", "2m 05s").

/// The ways the gutter shows a line's time, in the order the header's button goes through
/// them.
export const TIME_MODES = ['off', 'local', 'since'];

// The characters each mode's times take at most, for the gutter's width.
export const TIME_CHARS = { off: 0, local: 12, since: 10 };

export function nextTimeMode(mode) {
  const at = TIME_MODES.indexOf(mode);
  return TIME_MODES[(at + 1) % TIME_MODES.length];
}

const two = (n) => String(n).padStart(2, '0');
const three = (n) => String(n).padStart(3, '0');

/// Unix ms `ms` as the local time of day, HH:MM:SS.mmm.
export function formatClock(ms) {
  const date = new Date(ms);
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}.` +
      three(date.getMilliseconds());
}

/// The time from `startMs` to `ms` as +M:SS.mmm, or +H:MM:SS from an hour on; a time
/// before the start shows as the start.
export function formatSince(ms, startMs) {
  const total = Math.max(0, Math.floor(ms - startMs));
  const seconds = Math.floor(total / 1000);
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `+${minutes}:${two(seconds % 60)}.${three(total % 1000)}`;
  return `+${Math.floor(minutes / 60)}:${two(minutes % 60)}:${two(seconds % 60)}`;
}

/// What the gutter shows for a line that arrived at Unix ms `ms` (NaN when not known) in
/// mode `mode`, the stream having begun at `startMs`: '' when off or not known.
export function formatTime(mode, ms, startMs) {
  if (mode === 'off' || !Number.isFinite(ms)) return '';
  return mode === 'local' ? formatClock(ms) : formatSince(ms, startMs);
}

/// A section's duration as people write it: "1.5s" under ten seconds when known to less
/// than a second, "45s", "2m 05s", "1h 02m".
export function formatDuration(seconds) {
  if (seconds < 10 && !Number.isInteger(seconds)) return `${(Math.floor(seconds * 10) / 10).toFixed(1)}s`;
  const whole = Math.floor(seconds);
  if (whole < 60) return `${whole}s`;
  if (whole < 3600) return `${Math.floor(whole / 60)}m ${two(whole % 60)}s`;
  return `${Math.floor(whole / 3600)}h ${two(Math.floor(whole / 60) % 60)}m`;
}
