#pragma once

#include <string>

namespace linkgauge::measure {

// SIGINT and SIGTERM ask the run to stop: the first sets a flag that the phases look at between steps (the
// handler does nothing else), and puts the default action back, so a second one ends the process at once.
void installStopHandlers();

// The signal that asked the run to stop, 0 while none did.
int stopSignal();

// "SIGINT", "SIGTERM", or "signal N".
std::string signalName(int signal);

}  // namespace linkgauge::measure
