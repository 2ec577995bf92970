#pragma once
// A last word from a crashing process: on a fatal signal (SIGSEGV, SIGFPE, SIGABRT, SIGBUS,
// SIGILL) the stacks of all its threads go to standard error, the crashing thread's first, before
// the signal takes its previous course (a sanitizer's report, or the end of the process). The
// handler uses async-signal-safe calls only; the other threads are asked for their stacks with
// the real-time signal SIGRTMIN + 4, one at a time, each given at most 0.2 s.

namespace vozarerid::logging {

// Installs the handler for this process; a second call changes nothing.
void install_fatal_error_handler();

}  // namespace vozarerid::logging
