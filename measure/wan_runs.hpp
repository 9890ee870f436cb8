#pragma once

#include <optional>
#include <string>
#include <vector>

#include "jsonout/document.hpp"
#include "measure/figures.hpp"
#include "measure/options.hpp"
#include "measure/progress.hpp"
#include "measure/selectors.hpp"
#include "measure/target.hpp"

namespace linkgauge::measure {

// One WAN's run: its selectors as given, and its figures or why there are none.
struct wanResult {
  selectorSet selectors;
  std::optional<measurement> figures;
  std::string failure;  // set when figures is not
};

// The selector sets a command measures: each --via in order, or the one set of --interface, --bind-ip and --mark.
std::vector<selectorSet> selectorSetsOf(const measureOptions& options);

// Measures one WAN: checks its selectors against this machine and the service's address, then runs the whole
// measurement with every socket bound by them. A socket that refused its binding fails the run, whatever the
// phase it belonged to. Warnings are appended to `warnings`.
wanResult measureWAN(const selectorSet& selectors, const measureOptions& options, const serviceTarget& target,
                     const std::string& password, progressLine& progress, std::vector<std::string>& warnings);

// A WAN's JSON document: every figure with its selectors as given ("interface", "bind_ip", "mark": the text, or
// null when not given); a WAN without figures has "error", "url" and "version" beside its selectors.
jsonout::document wanDocument(const wanResult& wan, const std::string& url);

// The table for the WANs of one command. One WAN without --via is today's table, led by a "via" line when any
// selector was given; with --via each WAN is a numbered block with its selectors, figures or failure.
std::string wanTable(const std::vector<wanResult>& wans, bool viaForm);

}  // namespace linkgauge::measure
