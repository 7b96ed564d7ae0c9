"""How the exports pair the states of lumplugin_reader's event table: a state's start with the
next end of its file with the same first and third element."""


def state_ends(events):
    """{index of a start: index of the end that closes it}; a start never closed is absent."""
    ends, open_starts = {}, {}
    for i in range(len(events["time"])):
        key = (events["file"][i], events["first"][i], events["third"][i])
        if events["state"][i] == "state start":
            open_starts.setdefault(key, []).append(i)
        elif events["state"][i] == "state end" and open_starts.get(key):
            ends[open_starts[key].pop(0)] = i
    return ends


def state_durations(events):
    """The duration that the table exports give each event: for a start the time until its
    end, None when that end never came; 0 for every other event."""
    ends = state_ends(events)
    durations = []
    for i, state in enumerate(events["state"]):
        if i in ends:
            durations.append(events["time"][ends[i]] - events["time"][i])
        else:
            durations.append(None if state == "state start" else 0.0)
    return durations
