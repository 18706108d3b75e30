#pragma once

// A process may exit while the module still works: a submitted operation's thread runs on, or
// another Python thread is inside a call. The process's exit handlers would then free, under that
// work, what it uses (OpenSSL's state, when OpenSSL was set up before the module with its exit
// handler; objects of static storage). While any work is in flight, the process therefore ends at
// its exit, with its exit status, before those handlers run, as a killed process would; the
// operations' own files are crash-safe. With no work in flight, the exit runs as usual.

namespace qov_core::native::process_exit {

// Counts one piece of work in flight from its construction until its destruction; moving it
// moves the count, so a token made on the calling thread can be handed to the thread that
// does the work, leaving no gap between the two.
class WorkInFlight {
  public:
    WorkInFlight();
    WorkInFlight(WorkInFlight&& other) noexcept;
    WorkInFlight& operator=(WorkInFlight&&) = delete;
    WorkInFlight(const WorkInFlight&) = delete;
    WorkInFlight& operator=(const WorkInFlight&) = delete;
    ~WorkInFlight();

  private:
    bool counted_ = true;
};

// Installs the exit handler, once per process. Call it after the libraries whose exit handlers
// must not run under work in flight have been initialised: exit handlers run in the reverse order
// of their installation, so this one runs before theirs.
void install_exit_guard();

}  // namespace qov_core::native::process_exit
