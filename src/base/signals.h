// Process signals: blocked in every thread and taken by one signal task with sigwait.
#pragma once

#include <initializer_list>
#include <memory>

#include "base/chan.h"

namespace base {

// Blocks the signals in the calling thread, to be inherited by every thread started after it
// (call it in main before any thread starts), and ignores SIGPIPE so writes to a closed socket
// fail with an error instead of ending the process.
void BlockSignals(std::initializer_list<int> signals);

// The signals the service handles: SIGINT, SIGTERM, SIGQUIT and SIGHUP.
void BlockServiceSignals();

// Delivers each of the given signals (which must have been blocked) to ch as it arrives; a full
// queue drops the signal. A blocked signal that nobody asked for ends the process as its default
// action would (exit hooks first, status 128 + the signal number).
void NotifySignals(const std::shared_ptr<Chan<int>>& ch, std::initializer_list<int> signals);

// Stops delivering to ch.
void StopSignals(const std::shared_ptr<Chan<int>>& ch);

}  // namespace base
