#include <array>

#include "http/shared_block.hpp"
#include "jsonout/respond.hpp"
#include "service/state.hpp"

namespace linkgauge::service {
namespace {

constexpr std::size_t downloadBlockBytes = 32 * 1024;

// One zero block for every download: it never changes, so all streams send the same prepared frames.
const std::array<char, downloadBlockBytes> zeroBytes{};

const http::sharedBlock& zeroBlock() {
  static const http::sharedBlock block(std::string_view(zeroBytes.data(), zeroBytes.size()));
  return block;
}

}  // namespace

http::task<void> appState::handleDownload(http::responseWriter& w, http::request&) {
  w.header().set("Content-Type", "application/octet-stream");
  const http::sharedBlock& block = zeroBlock();
  const auto deadline = now() + downloadFor;
  while (now() < deadline) {
    if (co_await w.writeShared(block)) break;  // the client has gone
  }
}

http::task<void> appState::handleUpload(http::responseWriter& w, http::request& r) {
  std::error_code ec;
  std::uint64_t received = co_await r.body().discard(uploadLimitBytes, ec);  // a cut-off body counts what came
  jsonout::document doc;
  doc.set("received_bytes", received);
  co_await jsonout::respondJSON(w, doc);
}

}  // namespace linkgauge::service
