# The plug-in interfaces on the wire: one method per slot of IExternalEventGenerator and
# IExternalDataGenerator, with their records as the exact bytes of the contract's layouts.
# A reply carries only what the plug-in's blocks really held: the count as the plug-in gave it
# and the records that fit its block, so the host's own checks decide as they would in-process.
@0xaf73ec946cfeed29;

struct Event {
  record @0 :Data;     # one KACPlgEventRecord; its items pointer is meaningless here
  hasItems @1 :Bool;   # the plug-in gave a live block for the items
  items @2 :Data;      # the item records that fit that block, at most itemCount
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

  getEvents @11 () -> (hr :Int32, count :Int32, events :List(Event), complete :UInt8);
  getChannels @12 () -> (hr :Int32, count :Int32, channels :Data);
  # A large reply's records are in the shared region instead, its first inRegion bytes.
  getData @13 () -> (hr :Int32, count :Int32, data :Data, complete :UInt8, inRegion :UInt64);

  # A probe of the surrogate's clock, answered without the plug-in: when the request came and
  # when the answer left, in microseconds since 1970 on the surrogate's machine.
  clock @14 () -> (received :Int64, sent :Int64);
}
