#include "measure/run.hpp"

#include "measure/phases.hpp"
#include "measure/session.hpp"

namespace linkgauge::measure {

namespace {

result<measurement> measureInSession(const measureOptions& options, const serviceTarget& target, multiLoop& loop,
                                     const std::string& cookie, progressLine& progress) {
  measurement m;
  m.url = target.base;
  m.streams = options.Streams;
  auto idle = measureIdleLatency(loop, target, cookie, idleRoundTrips, progress);
  if (!idle.ok()) return error{idle.why()};
  m.idle = idle.value();
  auto download = measureDownload(target, cookie, options.Streams, progress);
  if (!download.ok()) return error{download.why()};
  m.download = std::move(download.value());
  auto upload = measureUpload(target, cookie, options.Streams, options.UploadBytes, progress);
  if (!upload.ok()) return error{upload.why()};
  m.upload = std::move(upload.value());
  return m;
}

}  // namespace

result<measurement> runMeasurement(const measureOptions& options, const serviceTarget& target,
                                   const std::string& password, progressLine& progress,
                                   std::vector<std::string>& warnings) {
  multiLoop loop;
  if (!loop.valid()) return error{"cannot set up libcurl"};
  auto cookie = login(loop, target, options.User, password);
  if (!cookie.ok()) return error{cookie.why()};
  auto m = measureInSession(options, target, loop, cookie.value(), progress);
  progress.end();
  // The session is closed however the phases went.
  auto out = logout(loop, target, cookie.value());
  if (!out.ok()) warnings.push_back(out.why());
  return m;
}

}  // namespace linkgauge::measure
