// concert replay FILE --device DEV: plays a capture's cash register against a
// terminal and reports where the terminal differs from the capture.
#pragma once

namespace concert_replay {

// argv[0] is "replay".
int replayMain(int argc, char **argv);

} // namespace concert_replay
