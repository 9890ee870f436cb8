#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "measure/figures.hpp"
#include "measure/options.hpp"
#include "measure/progress.hpp"
#include "measure/target.hpp"

namespace linkgauge::measure {

// The whole measurement: login, idle latency, download, upload (both with probes alongside), logout.
// The error names the URL and the cause; a logout that fails after good figures is a warning only.
// libcurl's global set-up (curl_global_init) must have run.
result<measurement> runMeasurement(const measureOptions& options, const serviceTarget& target,
                                   const std::string& password, progressLine& progress,
                                   std::vector<std::string>& warnings);

}  // namespace linkgauge::measure
