#include "measure/cli/wan_report.hpp"

#include <gtest/gtest.h>

#include "jsonout/document.hpp"
#include "measure/cli/report.hpp"

namespace linkgauge::measure {
namespace {

measurement figures() {
  measurement m;
  m.url = "http://10.0.0.1:8765/";
  m.streams = fixedStreams{1};
  m.idle = {100, 200, 300, 20};
  m.seconds = 10;
  downloadFigures dl;
  dl.streamBytes = {1'000};
  dl.rates.streamMbps = {8.0};
  dl.rates.totalMbps = 8.0;
  dl.rates.windowSec = 1.0;
  m.download = dl;
  uploadFigures up;
  up.streamBytes = {1'000};
  up.receivedBytes = {1'000};
  up.requests = {1};
  up.rates.streamMbps = {4.0};
  up.rates.totalMbps = 4.0;
  up.elapsedSec = 2.0;
  m.upload = up;
  return m;
}

wanResult measured(selectorSet s) { return {std::move(s), figures(), ""}; }
wanResult failed(selectorSet s, std::string why) { return {std::move(s), std::nullopt, std::move(why)}; }

TEST(wanDocument, theFiguresWithTheSelectorsAsGiven) {
  const auto none = jsonout::render(wanDocument(measured({}), "http://10.0.0.1:8765/"));
  std::string today = jsonout::render(reportDocument(figures()));
  // The same document, with the three keys added as null where they sort.
  EXPECT_EQ(none.size(), today.size() + std::string(R"("bind_ip":null,"interface":null,"mark":null,)").size());
  EXPECT_NE(none.find(R"("bind_ip":null,"download_bits_per_sec")"), std::string::npos) << none;
  EXPECT_NE(none.find(R"("interface":null,"mark":null,"responsiveness_confidence)"), std::string::npos) << none;

  const auto given = jsonout::render(wanDocument(measured({"wan2", "", "0x2"}), "http://10.0.0.1:8765/"));
  EXPECT_NE(given.find(R"("bind_ip":"","download)"), std::string::npos) << given;
  EXPECT_NE(given.find(R"("interface":"wan2","mark":"0x2",)"), std::string::npos) << given;

  const auto lost = jsonout::render(
      wanDocument(failed({"nope", std::nullopt, std::nullopt}, "--interface nope: no such interface on this machine"),
                  "http://10.0.0.1:8765/"));
  EXPECT_EQ(lost, R"({"bind_ip":null,"error":"--interface nope: no such interface on this machine",)"
                  R"("interface":"nope","mark":null,"url":"http://10.0.0.1:8765/",)"
                  R"("version":"0.1.0-service-prototype"})"
                  "\n");
}

TEST(wanTable, oneBlockPerWANAndTodaysTableWithoutSelectors) {
  const std::string table = reportTable(figures());
  EXPECT_EQ(wanTable({measured({})}, false), table);
  EXPECT_EQ(wanTable({measured({"wan2", std::nullopt, "0x2"})}, false), "via interface=wan2 mark=0x2\n" + table);
  EXPECT_EQ(wanTable({measured({"auto", std::nullopt, std::nullopt}),
                      failed({std::nullopt, "10.0.9.9", std::nullopt}, "--bind-ip 10.0.9.9: not an address")},
                     true),
            "WAN 1 of 2, via interface=auto\n" + table +
                "\nWAN 2 of 2, via bind_ip=10.0.9.9\nfailed: --bind-ip 10.0.9.9: not an address\n");
}

}  // namespace
}  // namespace linkgauge::measure
