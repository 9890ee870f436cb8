#include "measure/wan_runs.hpp"

#include "base/version.hpp"
#include "measure/report.hpp"
#include "measure/run.hpp"

namespace linkgauge::measure {

namespace {

void setSelector(jsonout::document& d, const char* key, const std::optional<std::string>& given) {
  if (given) {
    d.set(key, *given);
  } else {
    d.set(key, nullptr);
  }
}

}  // namespace

std::vector<selectorSet> selectorSetsOf(const measureOptions& options) {
  if (!options.Via.empty()) return options.Via;
  return {options.Selectors};
}

wanResult measureWAN(const selectorSet& selectors, const measureOptions& options, const serviceTarget& target,
                     const std::string& password, progressLine& progress, std::vector<std::string>& warnings) {
  wanResult out;
  out.selectors = selectors;
  auto binding = bindingFor(selectors);
  if (!binding.ok()) {
    out.failure = binding.why();
    return out;
  }
  if (!binding.value().bindsNothing()) {
    auto families = addressFamilies(target.host, target.port);
    if (!families.ok()) {
      out.failure = families.why();
      return out;
    }
    auto checked = checkBinding(binding.value(), families.value());
    if (!checked.ok()) {
      out.failure = checked.why();
      return out;
    }
  }
  serviceTarget bound = target;
  bound.binding = binding.value();
  auto m = runMeasurement(options, bound, password, progress, warnings);
  if (auto refused = bound.binding.refusals->first()) {
    out.failure = *refused;
  } else if (!m.ok()) {
    out.failure = m.why();
  } else if (m.value().unfinished && !m.value().idle) {
    // Stopped before any phase finished: nothing to show but why.
    out.failure = *m.value().unfinished;
  } else {
    out.figures = std::move(m.value());
  }
  return out;
}

jsonout::document wanDocument(const wanResult& wan, const std::string& url) {
  jsonout::document d;
  if (wan.figures) {
    d = reportDocument(*wan.figures);
  } else {
    d.set("version", serviceVersion);
    d.set("url", url);
    d.set("error", wan.failure);
  }
  setSelector(d, "interface", wan.selectors.Interface);
  setSelector(d, "bind_ip", wan.selectors.BindIP);
  setSelector(d, "mark", wan.selectors.Mark);
  return d;
}

std::string wanTable(const std::vector<wanResult>& wans, bool viaForm) {
  std::string out;
  for (std::size_t i = 0; i < wans.size(); ++i) {
    const wanResult& w = wans[i];
    const bool anyGiven = w.selectors.Interface || w.selectors.BindIP || w.selectors.Mark;
    if (viaForm) {
      if (i > 0) out += "\n";
      out += "WAN " + std::to_string(i + 1) + " of " + std::to_string(wans.size()) + ", via " +
             describeSelectors(w.selectors) + "\n";
    } else if (anyGiven) {
      out += "via " + describeSelectors(w.selectors) + "\n";
    }
    out += w.figures ? reportTable(*w.figures) : "failed: " + w.failure + "\n";
  }
  return out;
}

}  // namespace linkgauge::measure
