# The plug-in interfaces on the wire: one method per slot of IExternalEventGenerator and
# IExternalDataGenerator. Events and samples travel in a compact form (only the used part of
# texts and items), from which the host makes again the records of the contract's layouts.
# A reply carries only what the plug-in's blocks really held: the count as the plug-in gave it
# and the records that fit its block, so the host's own checks decide as they would in-process.
@0xaf73ec946cfeed29;

# A text field: the UTF-16 code units before its terminator, or all of the field's when the
# plug-in left it unterminated.
struct Item {
  name @0 :Data;
  value @1 :Float64;
  type @2 :Int32;
  text @3 :Data;
}

struct Event {
  type @0 :Int32;
  time @1 :Int64;
  itemCount @2 :Int32;  # as the plug-in gave it
  firstName @3 :Data;
  secondName @4 :Data;
  thirdName @5 :Data;
  comment @6 :Data;
  items @7 :List(Item);  # the item records that fit its block, at most itemCount
}

# Samples of one channel: the first at first, each next one step after the last, plus its
# jitter; values as little-endian Float64s, jitter one Int8 a sample (none when all are 0), so
# that a rate whose period is no whole number of microseconds keeps its runs.
struct SampleRun {
  channel @0 :Int32;
  first @1 :Int64;
  step @2 :Int64;
  values @3 :Data;
  jitter @4 :Data;
}

interface Generator {
  # How creating the object in the surrogate went; asked once, first.
  activation @0 () -> (hr :Int32, error :Text);

  getInfo @1 () -> (hr :Int32, description :Data);
  reserved @2 () -> (hr :Int32);
  getStatus @3 () -> (hr :Int32, status :Int32);
  setMode @4 (mode :Int32) -> (hr :Int32);
  loadSettings @5 (folder :Data, hasFolder :Bool) -> (hr :Int32);
  saveSettings @6 (folder :Data, hasFolder :Bool) -> (hr :Int32);
  showSettingsDialog @7 (flag :UInt8) -> (hr :Int32);
  notify @8 (code :Int32) -> (hr :Int32);
  start @9 (time :Data) -> (hr :Int32);
  stop @10 (time :Data) -> (hr :Int32);

  # A backlog larger than one reply may carry is handed over in pieces, one a call, without a
  # call of the plug-in until the last; complete comes only with the last.
  getEvents @11 () -> (hr :Int32, count :Int32, events :List(Event), complete :UInt8);
  getChannels @12 () -> (hr :Int32, count :Int32, channels :Data);
  # The records as the contract lays them out, in data or the first inRegion bytes of the shared
  # region; as runs when the host cannot reach the region (useRegion false).
  getData @13 (useRegion :Bool = true) -> (hr :Int32, count :Int32, data :Data, complete :UInt8,
                                    inRegion :UInt64, runs :List(SampleRun));

  # A probe of the surrogate's clock, answered without the plug-in: when the request came and
  # when the answer left, in microseconds since 1970 on the surrogate's machine.
  clock @14 () -> (received :Int64, sent :Int64);
}
