#include "measure/stop.hpp"

#include <csignal>

namespace linkgauge::measure {

namespace {
// The one thing a signal handler may touch; the process has one run, so one flag.
volatile std::sig_atomic_t stopRequested = 0;

extern "C" void noteStop(int signal) { stopRequested = signal; }
}  // namespace

void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = &noteStop;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGINT, &action, nullptr);
  (void)sigaction(SIGTERM, &action, nullptr);
}

int stopSignal() { return stopRequested; }

std::string signalName(int signal) {
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGTERM) return "SIGTERM";
  return "signal " + std::to_string(signal);
}

}  // namespace linkgauge::measure
