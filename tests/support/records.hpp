#pragma once

// The records and documents the service answers, as exact body bytes: the black-box and the fault tests compare
// replies against these.

#include <cstdint>
#include <string>
#include <string_view>

namespace linkgauge::tests {

inline std::string configBody(std::uint16_t port, std::string_view user = "admin", std::string_view iface = "auto",
                              std::string_view bindIP = "", std::string_view mark = "") {
  return R"({"bind_ip":")" + std::string(bindIP) + R"(","interface":")" + std::string(iface) + R"(","mark":")" +
         std::string(mark) + R"(","port":)" + std::to_string(port) + R"(,"username":")" + std::string(user) +
         R"(","version":"0.1.0-service-prototype"})" + "\n";
}

inline const std::string idleBody = "{\"status\":\"idle\"}\n";
inline const std::string stoppedBody = "{\"status\":\"stopped\"}\n";
inline const std::string wanBody =
    R"({"bind_ip":"","download_mbps":null,"interface":"auto","latency_ms":null,"mark":"","mode":"wan",)"
    R"("status":"prototype","upload_mbps":null,"warnings":["prototype daemon: real WAN speed engine is not )"
    R"(implemented yet","production build must apply SO_MARK for selected WAN interfaces"]})"
    "\n";
inline std::string lanServerBody(std::uint16_t port) {
  return R"({"mode":"lan_server","port":)" + std::to_string(port) +
         R"(,"status":"prototype","warnings":["prototype daemon: LAN server test loop is not implemented yet"]})" +
         "\n";
}
inline const std::string lanClientBody =
    R"({"mode":"lan_client","status":"prototype","throughput_mbps":null,"warnings":["prototype daemon: LAN )"
    R"(client engine is not implemented yet"]})"
    "\n";

}  // namespace linkgauge::tests
