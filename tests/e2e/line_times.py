"""The arrival times ruxo-server gives its output: the "t" of data events and the lines
of /raw?timestamps=1."""

import base64
import datetime
import json
import re

STAMPED_LINE = re.compile(rb"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})Z (.*\n?)", re.S)


def event_times(start, data):
    """[(stream offset, Unix ms)] of one data event's "t", given the offset of its first
    byte; checks that "b" comes first and that the first time is at its first byte."""
    event = json.loads(data)
    assert list(event)[:2] == ["b", "t"] and event["t"][0][0] == 0, data
    return [(start + offset, ms) for offset, ms in event["t"]]


def event_start(ident, data):
    """The offset of a data event's first byte, from its id (the offset after it)."""
    return int(ident) - len(base64.b64decode(json.loads(data)["b"]))


def time_at(times, offset):
    """The time of the byte at `offset`: that of the newest entry at or before it."""
    return [ms for at, ms in times if at <= offset][-1]


def stamped_lines(body):
    """[(Unix ms, line)] of a /raw?timestamps=1 answer."""
    lines = []
    for line in body.splitlines(keepends=True):
        match = STAMPED_LINE.fullmatch(line)
        assert match, line[:80]
        when = datetime.datetime.strptime(match.group(1).decode(), "%Y-%m-%dT%H:%M:%S.%f")
        lines.append((round(when.replace(tzinfo=datetime.timezone.utc).timestamp() * 1000),
                      match.group(2)))
    return lines
