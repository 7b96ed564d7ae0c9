"""Reads a LUMPlugin recording folder into numpy arrays.

    import lumplugin_reader
    recording = lumplugin_reader.load("recording-20261224-075319")
    for channel in recording.channels:
        channel.time     # seconds since the start of the recording, one per sample
        channel.values   # float64; value-less samples (and NaN values) are NaN
        channel.valueless  # True where the plug-in skipped the sample
    recording.events     # one table of every event file: a dict of equal-length numpy arrays
    quality = recording.quality   # what the recording holds and lacks (below)
    quality.verdict               # "whole", "gaps" or "lost"
    for line in quality.channels:
        line.file, line.verdict, line.gap_count, line.gap_seconds, line.effective_rate
        for gap in line.gaps:
            gap.start, gap.duration, gap.cause, gap.text  # "outage", "outage: killed by ..."
    quality.event_generators     # per event-data file: events, unknown elements, drops
    quality.outages              # per lost surrogate: plug-in, start, end, restarted, cause
    quality.clocks               # per plug-in on another machine: offset, drift, round trip
    recording.clocks             # its measurements: time, offset, applied, round_trip (s)

Only the standard library and numpy. The formats are those of the README's "File formats":
times in the files are microseconds (since 1970-01-01 UTC for the starts, since the start of
the recording for events); here they are seconds since the start of the recording (that of
recording.json, else the earliest start of its files), as in lumplg's exports, so that
channels and events share one axis.

channel.values maps the file's samples copy-on-write (changing them leaves the file as it was),
and channel.time and channel.valueless are worked out when first read: loading a large
recording reads only what is asked of it, and memory holds only the samples touched.

The quality is the "quality" object of recording.json, with its names (quality.source is
"recording.json"): per channel its nominal and effective rate, samples stored and value-less,
its gaps with their causes (times jumped, outage, restart, samples dropped, stopped), the
samples the recorder dropped and the jitter of delivery; per event generator its events,
unknown elements, element requests and drops; the outages of each plug-in. A folder whose
recording.json has none (an older recorder's) gets what its files tell (quality.source is
"files"): the value-less stretches as gaps, those that an outage of recording.json explains with
its cause and the others with the cause None, and None for what only the recorder saw (jitter,
drops, element requests).
"""

import functools
import json
import math
import mmap
import os
import pathlib
import sqlite3
import struct
import sys
import weakref
from dataclasses import dataclass, field, fields

import numpy as np

try:
    import resource
except ImportError:  # Windows: no small limit of handles
    resource = None

PBI_MAGIC = b"LUMPBI\r\n"
VALUELESS_BITS = 0x7FF00000000007A2
STATES = {0: "unknown", 1: "point", 2: "state start", 3: "state end"}


class ReadError(Exception):
    """A file that is not what its name says, or damaged."""


SCAN_SAMPLES = 1 << 20  # samples read at a time when looking for value-less ones


@dataclass(eq=False)
class Channel:
    file: str
    texts: tuple  # the channel's three texts: label, unit, detail
    rate: float  # samples per second
    start_us: int  # time of the first sample, microseconds since 1970-01-01 UTC
    saved: bool  # False: the writer never finished the header (a crash); samples kept
    values: np.ndarray  # float64, mapped from the file; value-less samples are NaN
    path: pathlib.Path = field(default=None, repr=False)
    header_size: int = field(default=0, repr=False)
    offset: float = 0.0  # seconds from the recording's start to the first sample

    @functools.cached_property
    def time(self):
        """Seconds since the recording's start, one per sample."""
        return self.offset + np.arange(len(self.values)) / self.rate

    @functools.cached_property
    def valueless_stretches(self):
        """(first, end) index pairs of the runs of value-less samples, in order; read from the
        file, so that values changed since loading do not count."""
        return _valueless_stretches(self.path, self.header_size, len(self.values))

    @functools.cached_property
    def valueless(self):
        """True where the plug-in skipped the sample."""
        mask = np.zeros(len(self.values), dtype=bool)  # untouched pages cost no memory
        for first, end in self.valueless_stretches:
            mask[first:end] = True
        return mask


def _valueless_stretches(path, header_size, count):
    stretches = []
    chunk = np.empty(min(SCAN_SAMPLES, count), dtype="<u8")  # reused: no fresh pages per read
    marks = np.empty(len(chunk), dtype=bool)
    with open(path, "rb") as file:
        file.seek(header_size)
        for base in range(0, count, len(chunk)):
            part = chunk[: min(len(chunk), count - base)]
            if file.readinto(part) != part.nbytes:
                raise ReadError(f"{path.name}: cut short while being read")
            found = np.equal(part, VALUELESS_BITS, out=marks[: len(part)])
            if found.any():
                _add_stretches(stretches, found, base)
    return stretches


def _add_stretches(stretches, found, base):
    edges = np.flatnonzero(np.diff(found, prepend=False, append=False)) + base
    for first, end in zip(edges[::2].tolist(), edges[1::2].tolist()):
        if stretches and stretches[-1][1] == first:  # runs on from the last chunk
            stretches[-1] = (stretches[-1][0], end)
        else:
            stretches.append((first, end))


@dataclass
class Recording:
    folder: pathlib.Path
    start_us: int  # microseconds since 1970-01-01 UTC
    channels: list
    events: dict
    problems: list  # files that could not be read, with the reason; an unfinished recording
    quality: "Quality" = None  # what it holds and lacks
    clocks: list = field(default_factory=list)  # of Clock, per plug-in on another machine


def _from_json(cls, entry, **nested):
    """An instance of the dataclass cls from a JSON object: each field from the key of its
    name, None where it is missing; nested names {field: class} for lists of objects."""
    entry = entry if isinstance(entry, dict) else {}
    values = {}
    for item in fields(cls):
        value = entry.get(item.name)
        if item.name in nested:
            value = [_from_json(nested[item.name], x) for x in value or [] if isinstance(x, dict)]
        values[item.name] = value
    return cls(**values)


@dataclass
class Gap:
    start: float  # seconds from the recording's start
    duration: float
    cause: str  # "times jumped", "outage", "restart", "samples dropped", "stopped"; None: unknown
    text: str  # e.g. "outage: killed by signal 11 (SIGSEGV) in GetData"


@dataclass
class SampleDrop:
    reason: str  # "too far ahead of the clock", "behind an oversized gap", ...
    samples: int
    first: float  # seconds on the channel's time line where they would have gone
    last: float


@dataclass
class ChannelQuality:
    file: str
    generator: str
    label: str
    nominal_rate: float
    samples: int  # stored, value-less ones included
    valueless: int
    run: float  # seconds from its first sample to the recording's stop
    effective_rate: float  # samples with a value per second of that run outside its gaps
    gap_count: int
    gap_seconds: float
    longest_gap: float
    gaps: list  # of Gap, in time order; may list fewer than gap_count
    drops: list  # of SampleDrop; None: not known (no figures of the recorder)
    jitter_median_ms: float  # how late fetches brought their samples; None: not known
    jitter_p99_ms: float
    rate_note: str
    unreadable: str
    verdict: str  # "whole", "gaps" or "lost"


@dataclass
class EventQuality:
    file: str
    generator: str
    events: int
    unknown_elements: int  # None: not known
    element_requests: int
    drops: list  # of {"why", "count"}; None: not known
    unreadable: str
    verdict: str


@dataclass
class Outage:
    plugin: str
    clsid: str
    start: float  # seconds from the recording's start; negative: before it
    end: float  # where it was restarted, or the recording's stop; None: not known
    restarted: bool
    cause: str


@dataclass
class ClockQuality:
    plugin: str
    clsid: str
    address: str  # HOST:PORT of the machine it ran on
    measurements: int
    offset_ms: float  # the last measured: its machine's clock minus the recorder's
    drift_ppm: float  # how fast the offset changed; None: not two measurements apart
    largest_round_trip_ms: float
    largest_mapping_error_ms: float  # the largest |offset - applied|: how far its times were off


@dataclass
class Quality:
    source: str  # "recording.json", or "files" when it holds none
    verdict: str
    length: float  # seconds
    channels: list  # of ChannelQuality
    event_generators: list  # of EventQuality
    outages: list  # of Outage
    clocks: list = field(default_factory=list)  # of ClockQuality


def _quality_of_report(entry):
    quality = _from_json(Quality, entry, outages=Outage, clocks=ClockQuality)
    quality.source = "recording.json"
    quality.channels = [_from_json(ChannelQuality, c, gaps=Gap, drops=SampleDrop)
                        for c in entry.get("channels") or [] if isinstance(c, dict)]
    quality.event_generators = [_from_json(EventQuality, e)
                                for e in entry.get("event_generators") or []
                                if isinstance(e, dict)]
    return quality


OUTAGE_SLACK = 0.5  # seconds from a gap's edges within which an outage explains it


def _outages_of_report(report, length):
    outages = []
    start_us = report.get("start_us")
    for entry in report.get("outages") or []:
        if not isinstance(entry, dict) or not isinstance(entry.get("time_us"), int) \
                or not isinstance(start_us, int):
            continue
        cause = str(entry.get("cause", ""))
        restarted = cause.endswith("; restarted")
        outages.append(Outage(str(entry.get("plugin", "")), str(entry.get("clsid", "")),
                              (entry["time_us"] - start_us) / 1e6, None if restarted else length,
                              restarted, cause))
    return outages


def _explained(gap, generator, outages):
    for outage in outages:
        if outage.plugin == generator and \
                gap.start - OUTAGE_SLACK <= outage.start <= gap.start + gap.duration + OUTAGE_SLACK:
            gap.cause = "restart" if outage.restarted else "outage"
            gap.text = "outage: " + outage.cause
            return


def _channel_quality(channel, generator, length, outages):
    stretches = channel.valueless_stretches
    gaps = [Gap(channel.offset + a / channel.rate, (b - a) / channel.rate, None, "")
            for a, b in stretches]
    n = len(channel.values)
    offset = channel.offset if n else 0.0
    end = offset + n / channel.rate
    if length - end > OUTAGE_SLACK + 2 / channel.rate:
        gaps.append(Gap(end, length - end, "stopped", f"no samples after {end:.3f} s"))
    for gap in gaps:
        _explained(gap, generator, outages)
    valueless = sum(b - a for a, b in stretches)
    run = max(0.0, length - offset)
    gap_seconds = sum(gap.duration for gap in gaps)
    delivering = run - gap_seconds
    lost = any(gap.cause in ("outage", "stopped") for gap in gaps)
    return ChannelQuality(
        channel.file, generator, channel.texts[0], channel.rate, n, valueless, run,
        (n - valueless) / delivering if delivering > 0 else 0.0, len(gaps), gap_seconds,
        max((gap.duration for gap in gaps), default=0.0), gaps, None, None, None, "", "",
        "lost" if lost else "gaps" if gaps else "whole")


def _quality_of_files(report, start_us, channels, event_files, problems):
    """What the files tell of the quality, with the outages of recording.json."""
    generators = {}
    for plugin in report.get("plugins") or []:
        if isinstance(plugin, dict):
            for name in plugin.get("files") or []:
                generators[name] = plugin.get("name", "")
    ends = [c.offset + len(c.values) / c.rate for c in channels if len(c.values)]
    stop_us = report.get("stop_us")
    length = (stop_us - start_us) / 1e6 if isinstance(stop_us, int) else max(ends, default=0.0)
    outages = _outages_of_report(report, length)
    lines = [_channel_quality(c, generators.get(c.file, pathlib.Path(c.file).stem), length,
                              outages) for c in channels]
    events = [EventQuality(name, generators.get(name, pathlib.Path(name).stem), count, None, None,
                           None, "", "whole") for name, count in event_files]
    lines += [ChannelQuality(p.split(":")[0], "", "", None, None, None, None, None, None, None,
                             None, [], None, None, None, "", p, "lost")
              for p in problems if p.split(":")[0].endswith(".pbi")]
    verdicts = [line.verdict for line in lines + events]
    verdict = "lost" if "lost" in verdicts else "gaps" if "gaps" in verdicts else "whole"
    return Quality("files", verdict, length, lines, events, outages)


# Before Python 3.13 each map holds a descriptor of its own: the maps take at most half of the
# process's descriptors, and a file's samples past them are read instead, so that a recording
# of many channels loads and leaves the program descriptors to work with.
UNTRACKED = {"trackfd": False} if sys.version_info >= (3, 13) else None
MAPS_HELD = [0]  # live maps that hold a descriptor


def _may_map():
    if UNTRACKED is not None or resource is None:
        return True
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    return limit == resource.RLIM_INFINITY or MAPS_HELD[0] < limit // 2 - 16


def _release_map():
    MAPS_HELD[0] -= 1


def _map_samples(file, header_size, count):
    """The samples as float64, mapped copy-on-write: pages are read when first touched."""
    if count == 0:
        return np.empty(0, dtype=np.float64)
    if not _may_map():
        file.seek(header_size)
        return np.fromfile(file, dtype="<f8", count=count)
    mapped = mmap.mmap(file.fileno(), header_size + 8 * count, access=mmap.ACCESS_COPY,
                       **(UNTRACKED or {}))
    if UNTRACKED is None:
        MAPS_HELD[0] += 1
        weakref.finalize(mapped, _release_map)
    return np.frombuffer(mapped, dtype="<f8", count=count, offset=header_size)


def _header_texts(header, name):
    """The three texts of a physiological-data file's header."""
    texts, offset = [], 48
    for _ in range(3):
        if offset + 4 > len(header):
            raise ReadError(f"{name}: damaged header")
        (length,) = struct.unpack_from("<I", header, offset)
        if offset + 4 + length > len(header):
            raise ReadError(f"{name}: damaged header")
        texts.append(header[offset + 4 : offset + 4 + length].decode("utf-8", "replace"))
        offset += 4 + length
    return tuple(texts)


def read_pbi(path):
    """One physiological-data file as a Channel (its time counted from its own start)."""
    path = pathlib.Path(path)
    with open(path, "rb") as file:
        size = os.fstat(file.fileno()).st_size
        data = file.read(48)
        if len(data) < 48 or data[:8] != PBI_MAGIC:
            raise ReadError(f"{path.name}: not a physiological-data file")
        version, header_size = struct.unpack_from("<II", data, 8)
        start_us, _end_us, rate, count = struct.unpack_from("<qqdq", data, 16)
        if version != 1 or header_size < 48 or header_size % 8 or header_size > size:
            raise ReadError(f"{path.name}: damaged header")
        if not (rate > 0 and math.isfinite(rate)):
            raise ReadError(f"{path.name}: sample rate {rate}")
        texts = _header_texts(data + file.read(header_size - 48), path.name)
        on_disk = (size - header_size) // 8
        saved = count >= 0
        if saved and count > on_disk:
            raise ReadError(f"{path.name}: {count} samples named, {on_disk} there")
        n = count if saved else on_disk
        values = _map_samples(file, header_size, n)
    return Channel(path.name, texts, rate, start_us, saved, values, path, header_size)


KINDS = {"first_names": "first", "third_names": "third", "items": "item"}


def _item_name(name, text):
    return f"{name} ({text})" if text else name


def _names(scheme):
    """The coding scheme's names by kind ("first", "third", "item") and element id, from
    recording.json; an item with a text of its own reads "name (text)"."""
    names = {kind: {} for kind in KINDS.values()}
    for key, kind in KINDS.items():
        for element, name in scheme.get(key, {}).items():
            names[kind][int(element)] = name
    items = names["item"]
    for element, text in scheme.get("item_texts", {}).items():
        if int(element) in items:
            items[int(element)] = _item_name(items[int(element)], text)
    return names


def _file_names(db):
    """The names that the file carries in its elements table, or None for a file from before
    the table (its names are then those of recording.json)."""
    if db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'elements'"
                  ).fetchone() is None:
        return None
    names = {kind: {} for kind in KINDS.values()}
    for kind, element, name, text in db.execute(
            "SELECT kind, element, name, item_text FROM elements"):
        if kind not in names or not isinstance(element, int) or not isinstance(name, str):
            raise ReadError(f"damaged elements row {kind!r} {element!r}")
        names[kind][element] = _item_name(name, text) if kind == "item" else name
    return names


def read_zrs(path, names=None):
    """The events of one event-data file: (start_us, list of event dicts). The names are the
    file's own; names (as _names gives them) serve a file from before it carried them."""
    path = pathlib.Path(path)
    uri = f"file:{path.resolve()}?mode=ro&immutable=1"
    try:
        db = sqlite3.connect(uri, uri=True)
        try:
            (version,) = db.execute("PRAGMA user_version").fetchone()
            if version != 1:
                raise ReadError(f"{path.name}: never saved; run lumplg recover on its folder")
            (start_us, _duration) = db.execute(
                "SELECT start_time_us, duration_us FROM recording").fetchone()
            names = _file_names(db) or names or _names({})
            first_names, third_names, item_names = (names[k] for k in ("first", "third", "item"))
            items = {}
            for seq, element in db.execute(
                    "SELECT event_seq, element FROM event_items ORDER BY event_seq, position"):
                items.setdefault(seq, []).append(element)
            values = {}
            for seq, element, value in db.execute(
                    "SELECT event_seq, element, value FROM event_values ORDER BY event_seq"):
                values.setdefault(seq, {})[element] = math.nan if value is None else value
            events = []
            for seq, offset, first, third, state, comment in db.execute(
                    "SELECT seq, time_offset_us, first_element, third_element, state, comment "
                    "FROM events ORDER BY seq"):
                event_items = items.get(seq, [])
                event_values = values.get(seq, {})
                events.append({
                    "file": path.name, "seq": seq, "offset_us": offset,
                    "state": STATES.get(state, "unknown"),
                    "first": first, "first_name": first_names.get(first, ""),
                    "third": third, "third_name": third_names.get(third, ""),
                    "items": " | ".join(item_names.get(e, str(e)) for e in event_items),
                    "values": " | ".join(f"{item_names.get(e, str(e))}={v:g}"
                                         for e, v in event_values.items()),
                    "comment": comment})
            return start_us, events
        finally:
            db.close()
    except (sqlite3.Error, TypeError) as error:
        raise ReadError(f"{path.name}: {error}") from error


EVENT_COLUMNS = ("file", "seq", "time", "state", "first", "first_name", "third", "third_name",
                 "items", "values", "comment")


def _event_table(rows):
    table = {}
    for column in EVENT_COLUMNS:
        kind = {"seq": np.int64, "first": np.int64, "third": np.int64, "time": np.float64}
        table[column] = np.array([row[column] for row in rows], dtype=kind.get(column, object))
    return table


@dataclass
class Clock:
    """The measurements of the clock of a plug-in's machine, in the order measured; seconds."""
    plugin: str
    clsid: str
    address: str
    time: np.ndarray  # from the recording's start, on the recorder's clock
    offset: np.ndarray  # its machine's clock minus the recorder's
    applied: np.ndarray  # the offset its times were mapped with until then
    round_trip: np.ndarray


CLOCK_FIGURES = ("time_us", "offset_us", "applied_us", "round_trip_us")


def _clocks_of_report(report, start_us):
    clocks = []
    for entry in report.get("clocks") or []:
        if not isinstance(entry, dict):
            continue
        # The time from the start in whole microseconds first: no double holds both exactly.
        rows = [[m["time_us"] - start_us] + [m[k] for k in CLOCK_FIGURES[1:]]
                for m in entry.get("measurements") or []
                if isinstance(m, dict) and all(type(m.get(k)) is int for k in CLOCK_FIGURES)]
        figures = np.array(rows, dtype=np.float64).reshape(-1, 4).T / 1e6
        clocks.append(Clock(str(entry.get("plugin", "")), str(entry.get("clsid", "")),
                            str(entry.get("address", "")), *figures))
    return clocks


def _read_report(folder, problems):
    """recording.json and its coding scheme's names; a damaged or hand-edited one is a problem,
    and the files are read without it."""
    report_file = folder / "recording.json"
    if not report_file.exists():
        return {}, _names({})
    try:
        report = json.loads(report_file.read_text())
        return report, _names(report.get("coding_scheme", {}))
    except (OSError, ValueError, TypeError, AttributeError) as error:
        problems.append(f"{report_file.name}: {error}")
        return {}, _names({})


def load(folder):
    """Every channel and every event of a recording folder."""
    folder = pathlib.Path(folder)
    problems, channels, event_files, event_counts = [], [], [], []
    report, names = _read_report(folder, problems)
    if report.get("state") == "recording":
        # Until the recording ends, or `lumplg recover` finishes it, its events are in journals.
        problems.append(f"{folder.name}: not finished (still recording, or its recorder stopped: "
                        f"run lumplg recover); its events are not in event-data files yet")
    for path in sorted(folder.glob("*.pbi")):
        try:
            channels.append(read_pbi(path))
        except (ReadError, OSError) as error:
            problems.append(str(error))
    for path in sorted(folder.glob("*.zrs")):
        try:
            event_files.append(read_zrs(path, names))
            event_counts.append((path.name, len(event_files[-1][1])))
        except (ReadError, OSError) as error:
            problems.append(str(error))
    # The exports' zero: recording.json's start, else the earliest start of the files.
    starts = [c.start_us for c in channels] + [start for start, _ in event_files]
    start_us = report.get("start_us")
    if not isinstance(start_us, int) or isinstance(start_us, bool):
        start_us = min(starts) if starts else 0
    for channel in channels:
        channel.offset = (channel.start_us - start_us) / 1e6
    rows = []
    for file_start, events in event_files:
        for event in events:
            event["time"] = (file_start - start_us + event["offset_us"]) / 1e6
            rows.append(event)
    rows.sort(key=lambda row: (row["time"], row["file"], row["seq"]))
    if isinstance(report.get("quality"), dict):
        quality = _quality_of_report(report["quality"])
    else:
        quality = _quality_of_files(report, start_us, channels, event_counts, problems)
    return Recording(folder, start_us, channels, _event_table(rows), problems, quality,
                     _clocks_of_report(report, start_us))
