#pragma once

// The hooks that run first at a fatal end of the process: in the fatal
// signal handler and in the terminate hook, before anything is printed. A
// package whose state must be put right even when the process dies (the
// terminal toolkit leaving raw mode and the alternate screen) registers a
// hook here, so that the crash capture depends on no upper package.
//
// A hook runs inside a signal handler: it must be async-signal-safe (write(2),
// tcsetattr, no allocation, no locks, no stdio) and return quickly. Hooks run
// at most once per process, in the order of registration, on the thread that
// failed; the other threads may be anywhere.
//
//   int slot = crashreport::RegisterFatalHook(&restoreTerminal, &saved_termios);
//   ...
//   crashreport::UnregisterFatalHook(slot);   // when the terminal is restored normally

namespace tw::crashreport {

using FatalHook = void (*)(void* arg);

// Registers fn(arg); returns its slot (0 and up), or -1 when all 16 slots
// are taken or fn is null. Thread-safe; not for signal handlers.
int RegisterFatalHook(FatalHook fn, void* arg);
// Clears a slot returned by RegisterFatalHook; -1 and unknown slots are
// ignored. After it returns the hook is not started any more (one already
// running in a failing thread may still finish).
void UnregisterFatalHook(int slot);
// Runs the registered hooks, once per process: a second call (a fatal
// signal in the terminate hook's abort) returns at once. Async-signal-safe.
void RunFatalHooks();

}  // namespace tw::crashreport
