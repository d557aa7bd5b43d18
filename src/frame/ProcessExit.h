#pragma once

// Ends the process at once after a fatal error, from any thread: standard output and the
// service log are flushed, no destructors run (other threads may still be working).
[[noreturn]] void exitOnFatalError();
