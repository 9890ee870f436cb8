#include <array>

#include "jsonout/respond.hpp"
#include "service/state.hpp"

namespace linkgauge::service {
namespace {

constexpr std::size_t downloadBlockBytes = 32 * 1024;

// One zero block for every download: it never changes, so all streams write the same memory.
const std::array<char, downloadBlockBytes> zeroBlock{};

}  // namespace

asio::awaitable<void> appState::handleDownload(http::responseWriter& w, http::request&) {
  w.header().set("Content-Type", "application/octet-stream");
  const std::string_view block(zeroBlock.data(), zeroBlock.size());
  const auto deadline = now() + downloadFor;
  while (now() < deadline) {
    if (co_await w.writeShared(block)) break;  // the client has gone
  }
}

asio::awaitable<void> appState::handleUpload(http::responseWriter& w, http::request& r) {
  asio::error_code ec;
  std::uint64_t received = co_await r.body().discard(uploadLimitBytes, ec);  // a cut-off body counts what came
  jsonout::document doc;
  doc.set("received_bytes", received);
  co_await jsonout::respondJSON(w, doc);
}

}  // namespace linkgauge::service
