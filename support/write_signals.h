// The signal set-up that concert, concert spy and the simulator share for
// their writes.
#pragma once

namespace concert_process {

// A reader that has gone away (SIGPIPE) and a file at its size limit
// (RLIMIT_FSIZE, SIGXFSZ) would end the program by the signal's default
// action, in the middle of a request and without a word. Ignored, they make
// the write fail instead (EPIPE, EFBIG), and each program takes its path for
// an output that cannot be written. For the process, before any thread.
void ignoreWriteSignals();

} // namespace concert_process
