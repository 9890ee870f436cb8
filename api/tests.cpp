/*
 * Implements the test control handlers as members of appState, with prototype records in place of
 * measurements. Each start builds a record, swaps it into lastWAN or lastLAN under the mutex mu
 * and sends it; each result handler copies the pointer out under the same mutex and sends what it
 * points to. The lock covers only the pointer, never the building, encoding or sending. Stops take
 * no lock and leave both slots as they are.
 */
#include <memory>

#include "jsonout/respond.hpp"
#include "service/state.hpp"

namespace linkgauge::service {
namespace {

// Built before the lock is taken, from cfg alone. The unmeasured figures are present as null,
// which keeps the keys in the reply.
jsonout::document wanRecord(const serverConfig& cfg) {
  jsonout::document rec;
  rec.set("download_mbps", nullptr)
      .set("upload_mbps", nullptr)
      .set("latency_ms", nullptr)
      .set("status", "prototype")
      .set("mode", "wan")
      .set("interface", cfg.Interface)
      .set("bind_ip", cfg.BindIP)
      .set("mark", cfg.Mark)
      .set("warnings", {"prototype daemon: real WAN speed engine is not implemented yet",
                        "production build must apply SO_MARK for selected WAN interfaces"});
  return rec;
}

jsonout::document lanServerRecord(const serverConfig& cfg) {
  jsonout::document rec;
  rec.set("status", "prototype")
      .set("mode", "lan_server")
      .set("port", cfg.Port)
      .set("warnings", {"prototype daemon: LAN server test loop is not implemented yet"});
  return rec;
}

// Takes no configuration: every member of this record is fixed.
jsonout::document lanClientRecord() {
  jsonout::document rec;
  rec.set("throughput_mbps", nullptr)
      .set("status", "prototype")
      .set("mode", "lan_client")
      .set("warnings", {"prototype daemon: LAN client engine is not implemented yet"});
  return rec;
}

jsonout::document stoppedReply() {
  jsonout::document doc;
  doc.set("status", "stopped");
  return doc;
}

// Stores a freshly built record in its slot, then sends it; the record outlives the swap through `rec`.
http::task<void> storeAndSend(std::mutex& mu, resultRecord& slot, jsonout::document built,
                                   http::responseWriter& w) {
  auto rec = std::make_shared<const jsonout::document>(std::move(built));
  {
    // The inner block ends the lock before the co_await below. Held across a suspension, the mutex
    // could block other handlers for as long as a slow client takes, or be unlocked on a different
    // thread.
    std::lock_guard lock(mu);
    slot = rec;
  }
  co_await jsonout::respondJSON(w, *rec);
}

// The record is copied out under the lock and encoded after it: it never changes, so the bytes are the same.
http::task<void> sendStored(std::mutex& mu, const resultRecord& slot, http::responseWriter& w) {
  resultRecord rec;
  {
    std::lock_guard lock(mu);
    // Copying the pointer gives this reply its own share of the record, so a start that replaces
    // the slot during the write cannot free it.
    rec = slot;
  }
  co_await jsonout::respondJSON(w, *rec);
}

}  // namespace

http::task<void> appState::handleWANStart(http::responseWriter& w, http::request&) {
  co_await storeAndSend(mu, lastWAN, wanRecord(cfg), w);
}

http::task<void> appState::handleWANStop(http::responseWriter& w, http::request&) {
  co_await jsonout::respondJSON(w, stoppedReply());
}

http::task<void> appState::handleWANResult(http::responseWriter& w, http::request&) {
  co_await sendStored(mu, lastWAN, w);
}

http::task<void> appState::handleLANServerStart(http::responseWriter& w, http::request&) {
  co_await storeAndSend(mu, lastLAN, lanServerRecord(cfg), w);
}

http::task<void> appState::handleLANServerStop(http::responseWriter& w, http::request&) {
  co_await jsonout::respondJSON(w, stoppedReply());
}

http::task<void> appState::handleLANClientStart(http::responseWriter& w, http::request&) {
  // Server and client starts share lastLAN, so the later of the two is what handleLANResult sends.
  co_await storeAndSend(mu, lastLAN, lanClientRecord(), w);
}

http::task<void> appState::handleLANResult(http::responseWriter& w, http::request&) {
  co_await sendStored(mu, lastLAN, w);
}

}  // namespace linkgauge::service
