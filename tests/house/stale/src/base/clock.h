/* Holds a millisecond count that has no default, so a local instance needs a value before it is
   read. */
struct WallClock { int now_ms; };
