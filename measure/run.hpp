#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "measure/figures.hpp"
#include "measure/options.hpp"
#include "measure/progress.hpp"
#include "measure/target.hpp"

namespace linkgauge::measure {

// The whole measurement: login, idle latency, download, upload (both with probes alongside), logout. An error
// only when nothing was measured (the login failed; it names the URL and the cause). A phase that fails or is
// stopped (a signal, its own limit) leaves the phases before it in the result and its reason in `unfinished`.
// A logout that fails and a run whose streams seem not to have loaded the link add warnings.
// libcurl's global set-up (curl_global_init) must have run.
result<measurement> runMeasurement(const measureOptions& options, const serviceTarget& target,
                                   const std::string& password, progressLine& progress,
                                   std::vector<std::string>& warnings);

// Warnings for figures that may not be a loaded link's: a stream far below the others, latency under load
// (median and 90th percentile) no higher than idle.
std::vector<std::string> loadWarnings(const measurement& m);

}  // namespace linkgauge::measure
