/*
 * Ignores SIGPIPE and SIGXFSZ for the whole process, so a failing write returns an error rather
 * than ending the program.
 */
#include "write_signals.h"

#include <signal.h>

#include <initializer_list>

namespace concert_process {

void ignoreWriteSignals() {
    for (const int signal : {SIGPIPE, SIGXFSZ})
        ::signal(signal, SIG_IGN);
}

} // namespace concert_process
