#include "measure/phases/upload_stream.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstdio>

#include "base/zero_pages.hpp"
#include "contract/service_contract.hpp"
#include "measure/transport/budgets.hpp"
#include "measure/transport/connection.hpp"
#include "measure/transport/http_reply.hpp"
#include "measure/transport/json_reply.hpp"
#include "runtime/loop.hpp"

namespace linkgauge::measure {

namespace {

// Every chunk is sent from one block of zeros that never changes.
std::string_view zeroChunk() {
  static const std::string_view zeros = zeroPages(mostChunkBytes);
  return zeros;
}
constexpr std::string_view chunkEnd = "\r\n";
constexpr std::string_view lastChunk = "0\r\n\r\n";
// A reply read into this after the body: head and the small count.
constexpr std::size_t replyBufferBytes = maxHeadAndTrailerBytes + 16 * 1024;
// After a send failed, a reply that the service sent before it closed may still be there to read.
constexpr std::chrono::seconds earlyReplyWait{1};
// A chunk is three pieces: its size line, its data, its end.
constexpr std::size_t piecesPerChunk = 3;
constexpr std::size_t mostChunksPerSend = mostChunkBytes / leastChunkBytes;
// "%zx\r\n" of a chunk size up to mostChunkBytes, with room to spare.
constexpr std::size_t sizeLineBytes = 16;

using secondsD = std::chrono::duration<double>;

}  // namespace

runtime::task<std::string> uploadStream::transfer() {
  const std::string& url = target_->upload.url;
  // Each request ends at the cap or at the phase's end; the end bounds how many there are.
  while (!end_->reached(steadyClock::now())) {
    const auto connectBy = std::min(end_->at(), steadyClock::now() + connectLimit);
    auto opened = co_await connectToService(access_->endpoints, access_->binding, socketUse::upload, connectBy);
    if (!opened.ok()) co_return url + ": " + opened.why();
    runtime::tcpStream& s = *opened.value().stream;
    const connectionInUse sampled(*this, s.fd());
    pace_.restart(steadyClock::now());
    int unsent = 0;
    socklen_t length = sizeof unsent;
    if (::getsockopt(s.fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, &length) != 0 || unsent <= 0) unsent = 0;
    unsentMost_ = unsentSet_ = static_cast<std::size_t>(unsent);
    bool closes = false;
    while (!closes && !end_->reached(steadyClock::now())) {
      if (abandoned()) co_return url + ": abandoned";
      if (auto why = co_await oneRequest(s, closes); !why.empty()) co_return abandoned() ? url + ": abandoned" : why;
    }
  }
  co_return std::string();
}

runtime::task<std::size_t> uploadStream::sendCounted(runtime::tcpStream& s, std::span<iovec> pieces,
                                                     std::error_code& ec, steadyClock::time_point deadline, bool body,
                                                     std::size_t groupOf) {
  auto bytesIn = [](std::span<const iovec> left) {
    std::uint64_t n = 0;
    for (const iovec& p : left) n += p.iov_len;
    return n;
  };
  ec = {};
  // Where each group ends, in bytes from the first piece, taken before a send changes the piece in progress.
  std::array<std::uint64_t, mostChunksPerSend> groupEnds{};
  const std::size_t groups = groupOf > 0 ? std::min(pieces.size() / groupOf, groupEnds.size()) : 0;
  for (std::size_t g = 0, at = 0; g < groups; ++g, at += groupOf) {
    groupEnds[g] = (g > 0 ? groupEnds[g - 1] : 0) + bytesIn(pieces.subspan(at, groupOf));
  }
  std::span<iovec> left = pieces;
  std::uint64_t handed = 0;
  std::size_t whole = groupOf > 0 ? groups : pieces.size();
  // Each send is counted as it is made, so that only a send in progress leaves the count in doubt.
  for (;;) {
    const std::uint64_t before = bytesIn(left);
    aboutToSend(before);
    left = s.sendSome(left, ec);
    const std::uint64_t took = before - bytesIn(left);
    kernelTook(took);
    handed += took;
    // Not at the end of a whole chunk: on a slow link shared by several streams, TCP_NOTSENT_LOWAT lets the
    // kernel take a chunk only as fast as it leaves, and a stream loading the link all that while would not
    // count as active.
    if (body && took > 0 && !moving()) markMoving();
    if (body) followPace(s);
    if (groups > 0 && !left.empty() && end_->reached(steadyClock::now())) {
      // A chunk begun is finished; those after it are not sent.
      whole = chunksBegun(std::span<const std::uint64_t>(groupEnds.data(), groups), handed);
      const auto sentPieces = static_cast<std::size_t>(left.data() - pieces.data());
      left = left.first(whole * groupOf - sentPieces);
    }
    if (ec || left.empty()) break;
    if (s.poll().writable) continue;
    bool room = steadyClock::now() < deadline;
    if (room) room = co_await runtime::writableUntil(s.poll(), deadline);
    if (!room) {
      ec = runtime::timedOut();
      break;
    }
  }
  co_return ec ? 0 : whole;
}

void uploadStream::followPace(runtime::tcpStream& s) {
  const auto now = steadyClock::now();
  if (!pace_.due(now)) return;
  int unsent = 0;
  if (::ioctl(s.fd(), SIOCOUTQ, &unsent) == 0 && unsent >= 0) {
    const std::uint64_t took = tookOnConnection();
    const auto waiting = static_cast<std::uint64_t>(unsent);
    pace_.observe(took > waiting ? took - waiting : 0, now);
  }
  if (unsentMost_ == 0) return;
  // A change within a factor of two is not worth a system call.
  const std::size_t want = pace_.unsentBytes(unsentMost_);
  if (want * 2 > unsentSet_ && want < unsentSet_ * 2) return;
  const int value = static_cast<int>(want);
  if (::setsockopt(s.fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value) == 0) unsentSet_ = want;
}

runtime::task<std::string> uploadStream::oneRequest(runtime::tcpStream& s, bool& closes) {
  const std::string& url = target_->upload.url;
  const auto giveUp = end_->at() + replyMargin;
  const std::string head = requestHead("POST", target_->upload, *target_, cookie_,
                                       "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n");
  std::error_code ec;
  iovec headPiece{const_cast<char*>(head.data()), head.size()};
  co_await sendCounted(s, std::span<iovec>(&headPiece, 1), ec, giveUp, false);
  std::uint64_t requestSent = 0;
  std::array<std::array<char, sizeLineBytes>, mostChunksPerSend> sizeLines;
  std::array<iovec, mostChunksPerSend * piecesPerChunk> pieces;
  while (!ec && requestSent < bytesPerRequest_ && !end_->reached(steadyClock::now())) {
    // Chunks of one size as the pace asks, as many as fill one send, the last of the request cut to the cap.
    const std::size_t size = pace_.chunkBytes();
    const std::uint64_t room = bytesPerRequest_ - requestSent;
    std::size_t chunks = 0;
    std::uint64_t planned = 0;
    while (chunks < pace_.chunksPerSend() && planned < room) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, room - planned));
      const int lineBytes = std::snprintf(sizeLines[chunks].data(), sizeLineBytes, "%zx\r\n", n);
      pieces[chunks * piecesPerChunk] = {sizeLines[chunks].data(), static_cast<std::size_t>(lineBytes)};
      pieces[chunks * piecesPerChunk + 1] = {const_cast<char*>(zeroChunk().data()), n};
      pieces[chunks * piecesPerChunk + 2] = {const_cast<char*>(chunkEnd.data()), chunkEnd.size()};
      planned += n;
      ++chunks;
    }
    const std::size_t whole = co_await sendCounted(s, std::span<iovec>(pieces.data(), chunks * piecesPerChunk), ec,
                                                   giveUp, true, piecesPerChunk);
    if (ec) break;
    requestSent += std::min<std::uint64_t>(planned, static_cast<std::uint64_t>(whole) * size);
    noteRoundTrip(s.fd());
  }
  if (!ec) {
    iovec end{const_cast<char*>(lastChunk.data()), lastChunk.size()};
    co_await sendCounted(s, std::span<iovec>(&end, 1), ec, giveUp, false);
  }
  sent_ += requestSent;
  const std::string sentText = std::to_string(requestSent);
  if (!replyBuffer_) replyBuffer_ = std::make_unique_for_overwrite<char[]>(replyBufferBytes);
  replyReader reader(s, std::span<char>(replyBuffer_.get(), replyBufferBytes));
  if (ec) {
    if (ec == runtime::timedOut()) {
      co_return url + ": timed out: the service took no more of the body within " +
          std::to_string(replyMargin.count()) + " s after the window ended";
    }
    // The service may have answered and closed before the body was complete.
    auto early = co_await reader.readHead(steadyClock::now() + earlyReplyWait);
    if (early.ok()) {
      co_return url + ": the service answered before the body was complete: only " + sentText +
          " bytes of it were sent";
    }
    co_return url + ": sending the body failed: " + connectionFailure(ec) + " (only " + sentText +
        " bytes of the body were sent)";
  }
  auto reply = co_await reader.readHead(giveUp);
  if (!reply.ok()) co_return url + ": " + reply.why();
  if (reply.value().status != 200) co_return url + ": " + statusFailure(reply.value().status);
  auto body = co_await reader.readSmallBody(reply.value(), giveUp);
  if (!body.ok()) co_return url + ": " + body.why();
  const auto counted = unsignedMember(body.value(), contract::uploadReceivedKey);
  if (!counted) co_return url + ": the reply holds no received_bytes count";
  if (*counted != requestSent) {
    co_return url + ": the service counted " + std::to_string(*counted) + " bytes where " + sentText + " were sent";
  }
  received_ += requestSent;
  ++requests_;
  lastReplySec_ = secondsD(steadyClock::now() - phaseStart_).count();
  closes = reply.value().closes || !reader.pending().empty();
  co_return std::string();
}

}  // namespace linkgauge::measure
