/* Holds a millisecond count in a plain int and declares a parameterless function returning int. */
struct WallClock { int now_ms; };
int RunRound();
