#include "measure/cli/report.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "measure/engine.hpp"

namespace linkgauge::measure {
namespace {

measurement sample() {
  measurement m;
  m.url = "http://127.0.0.1:8765/";
  m.streams = fixedStreams{2};
  m.seconds = 10;
  m.idle = latencySummary{70.4, 80.6, 120.0, 20};
  downloadFigures dl;
  dl.streamBytes = {1'000'000, 3'000'000};
  dl.rates.streamMbps = {941.2345674, 100.0};
  dl.rates.totalMbps = 1041.2345674;
  dl.rates.windowSec = 8.0123456;
  dl.rates.windowStartSec = 2.1;
  dl.rates.windowBytes = 3'500'000;
  dl.rates.wholeWindowMbps = 1000.4;
  dl.rates.wholeWindowSec = 10.0123456;
  dl.underLoad.latency = latencySummary{500, 1000, 2500, 90};
  dl.underLoad.newConnection = latencySummary{900, 2000, 3000, 9};
  dl.underLoad.failures = 1;
  auto& r = dl.responsiveness;
  r.figures = {4, 40, 400, 10'000.4, 20'000, 30'000, 4000, 2000, 3000};
  r.confidence = figures::confidence::high;
  r.intervals = 6;
  m.download = dl;
  uploadFigures up;
  up.streamBytes = {4096, 4096};
  up.receivedBytes = {4096, 4096};
  up.requests = {1, 2};
  up.rates.streamMbps = {30, 40};
  up.rates.totalMbps = 70;
  up.rates.wholeWindowMbps = 60;
  up.elapsedSec = 0.001;
  m.upload = up;
  return m;
}

std::int64_t integer(const jsonout::document& d, std::string_view key) {
  const auto* v = d.find(key);
  if (v == nullptr || !std::holds_alternative<std::int64_t>(*v)) {
    ADD_FAILURE() << "no integer " << key;
    return -1;
  }
  return std::get<std::int64_t>(*v);
}

TEST(reportDocument, everyFigureInWholeUnitsNamedByTheKey) {
  const jsonout::document d = reportDocument(sample());
  const struct {
    const char* key;
    std::int64_t want;
  } cases[] = {
      {"streams", 2},
      {"idle_round_trips", 20},
      {"idle_latency_min_us", 70},
      {"idle_latency_median_us", 81},
      {"idle_latency_p90_us", 120},
      {"idle_rpm", 744'417},
      {"seconds", 10},
      {"download_bytes", 4'000'000},
      {"download_bits_per_sec", 1'041'234'567},
      {"download_window_us", 8'012'346},
      {"download_window_start_us", 2'100'000},
      {"download_window_bytes", 3'500'000},
      {"download_whole_window_bits_per_sec", 1'000'400'000},
      {"download_whole_window_us", 10'012'346},
      {"download_new_connection_latency_median_us", 2000},
      {"download_new_connection_probes", 9},
      {"download_probes_skipped", 0},
      {"download_stream_1_bytes", 1'000'000},
      {"download_stream_1_bits_per_sec", 941'234'567},
      {"download_stream_2_bits_per_sec", 100'000'000},
      {"download_latency_median_us", 1000},
      {"download_latency_p90_us", 2500},
      {"download_rpm", 60'000},
      {"download_probes", 90},
      {"download_probe_failures", 1},
      {"upload_bytes", 8192},
      {"upload_received_bytes", 8192},
      {"upload_stream_2_received_bytes", 4096},
      {"upload_bits_per_sec", 70'000'000},
      {"upload_whole_window_bits_per_sec", 60'000'000},
      {"upload_requests", 3},
      {"upload_stream_2_requests", 2},
      {"upload_elapsed_us", 1000},
      {"upload_probes", 0},
      {"download_responsiveness_rpm", 3000},
      {"download_responsiveness_intervals", 6},
      {"download_foreign_rpm", 4000},
      {"download_loaded_rpm", 2000},
      {"download_handshakes", 4},
      {"download_handshake_trimmed_us", 10'000},
      {"download_http_round_trips", 40},
      {"download_http_trimmed_us", 20'000},
      {"download_self_samples", 400},
      {"download_self_trimmed_us", 30'000},
      {"upload_self_samples", 0},
      // The upload has no figure: the run's is the download's alone.
      {"responsiveness_rpm", 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(integer(d, c.key), c.want);
  }
  // No probe finished during the upload: its latencies are null, not a made-up zero.
  for (const char* key :
       {"upload_latency_median_us", "upload_latency_p90_us", "upload_rpm", "upload_new_connection_latency_median_us",
        "upload_responsiveness_rpm", "upload_foreign_rpm", "upload_self_trimmed_us"}) {
    const auto* v = d.find(key);
    ASSERT_NE(v, nullptr) << key;
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(*v)) << key;
  }
  EXPECT_NE(jsonout::render(d).find(R"("url":"http://127.0.0.1:8765/")"), std::string::npos);
  const std::string json = jsonout::render(d);
  for (const char* pair :
       {R"("responsiveness_confidence":"high")", R"("responsiveness_rating":"good")",
        R"("download_responsiveness_confidence":"high")", R"("upload_responsiveness_confidence":"low")"}) {
    EXPECT_NE(json.find(pair), std::string::npos) << pair;
  }
  EXPECT_EQ(d.find("unfinished"), nullptr);
}

TEST(reportDocument, theRunsResponsivenessIsTheMeanOfThePhasesWithTheLowerConfidence) {
  measurement m = sample();
  m.upload->responsiveness.figures.rpm = 200;
  m.upload->responsiveness.confidence = figures::confidence::medium;
  const jsonout::document d = reportDocument(m);
  EXPECT_EQ(integer(d, "responsiveness_rpm"), 1600);
  const std::string json = jsonout::render(d);
  EXPECT_NE(json.find(R"("responsiveness_confidence":"medium")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("responsiveness_rating":"good")"), std::string::npos) << json;
  EXPECT_NE(reportTable(m).find("responsiveness under working conditions: 1600 RPM, good, medium confidence, "
                                "download 3000 (foreign 4000, loaded 2000), upload 200\n"),
            std::string::npos)
      << reportTable(m);

  m.download->responsiveness = {};
  m.upload->responsiveness = {};
  const std::string none = jsonout::render(reportDocument(m));
  for (const char* pair : {R"("responsiveness_rpm":null)", R"("responsiveness_rating":null)"}) {
    EXPECT_NE(none.find(pair), std::string::npos) << pair;
  }
  EXPECT_NE(reportTable(m).find("responsiveness under working conditions: -, download -, upload -\n"),
            std::string::npos)
      << reportTable(m);
}

TEST(reportDocument, anUnfinishedRunHasOnlyTheFinishedPhasesAndSaysWhichDidNot) {
  measurement m = sample();
  m.upload.reset();
  m.unfinished = "upload did not finish: stopped by SIGINT after 3.2 s";
  const jsonout::document d = reportDocument(m);
  EXPECT_EQ(integer(d, "download_bytes"), 4'000'000);
  EXPECT_EQ(d.find("upload_bytes"), nullptr);
  EXPECT_NE(jsonout::render(d).find(R"("unfinished":"upload did not finish: stopped by SIGINT after 3.2 s")"),
            std::string::npos);
  const std::string t = reportTable(m);
  EXPECT_NE(t.find("\ndownload "), std::string::npos) << t;
  EXPECT_EQ(t.find("\nupload "), std::string::npos) << t;
  EXPECT_NE(t.find("not finished: upload did not finish"), std::string::npos) << t;
}

TEST(reportTable, showsThePhasesAndADashForMissingLatencies) {
  const std::string t = reportTable(sample());
  EXPECT_NE(t.find("http://127.0.0.1:8765/, 2 streams"), std::string::npos) << t;
  EXPECT_NE(t.find("1041.2 Mbit/s"), std::string::npos) << t;
  EXPECT_NE(t.find("60000 RPM"), std::string::npos) << t;
  EXPECT_NE(t.find("90 probes, new connection p50 2.000 ms (9), 1 failed"), std::string::npos) << t;
  const auto upload = t.find("\nupload ");
  ASSERT_NE(upload, std::string::npos) << t;
  EXPECT_NE(t.find(" -", upload), std::string::npos) << t;
}

TEST(loadWarnings, aLaggingStreamAndIdleLevelLatencyAreNamed) {
  const struct {
    const char* name;
    std::vector<double> downloadStreams;
    latencySummary loaded;
    std::vector<std::string> want;
  } cases[] = {
      {"a loaded link", {240, 230, 250}, {500, 30'000, 60'000, 90}, {}},
      {"one stream far below", {240, 5, 250}, {500, 30'000, 60'000, 90}, {"download stream 2 ran at 5.0 Mbit/s"}},
      {"latency at idle", {5, 5, 5}, {500, 20'100, 25'000, 90}, {"latency under the download load"}},
      {"median at idle, percentile up", {5, 5, 5}, {500, 20'100, 40'000, 90}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    measurement m;
    m.idle = latencySummary{19'000, 20'000, 24'000, 20};
    downloadFigures dl;
    dl.rates.streamMbps = c.downloadStreams;
    dl.underLoad.latency = c.loaded;
    m.download = dl;
    const auto got = loadWarnings(m);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(c.want[i]), std::string::npos) << got[i];
  }
}

}  // namespace
}  // namespace linkgauge::measure
