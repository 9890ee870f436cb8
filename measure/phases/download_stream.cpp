#include "measure/phases/download_stream.hpp"

#include <sys/socket.h>

#include <algorithm>

#include "measure/transport/budgets.hpp"
#include "measure/transport/chunked_counter.hpp"
#include "measure/transport/connection.hpp"
#include "measure/transport/http_reply.hpp"
#include "runtime/loop.hpp"

namespace linkgauge::measure {

namespace {
// A stream that always finds bytes waiting lets its loop run the rest after this many: a few milliseconds at
// loopback rates, so that the streams and probes sharing a loop take turns, at one loop pass per 8 reads.
constexpr std::size_t bytesPerTurn = 8 * downloadReadBytes;

// A reader woken for every few segments that arrive spends most of its CPU on the wake-ups: the socket is asked
// to wake it once half as much as its last read took has arrived (SO_RCVLOWAT), up to a bound, so that a fast
// stream is read in large pieces and a slow one still at once. The end of the stream wakes it whatever is there.
constexpr std::size_t mostWakeBytes = 256 * 1024;
constexpr std::chrono::milliseconds lookAgainAfter{100};

class readWakeUp {
 public:
  void tookRead(int fd, std::size_t bytes) {
    const int want = static_cast<int>(std::clamp<std::size_t>(bytes / 2, 1, mostWakeBytes));
    if (want < set_ * 2 && want > set_ / 2) return;  // close enough: no call for it
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0) set_ = want;
  }

 private:
  int set_ = 1;
};
}  // namespace

runtime::task<std::string> downloadStream::transfer() {
  const std::string& url = target_->download.url;
  const auto connectBy = std::min(end_->at(), steadyClock::now() + connectLimit);
  auto opened = co_await connectToService(access_->endpoints, access_->binding, socketUse::download, connectBy);
  if (!opened.ok()) co_return url + ": " + opened.why();
  runtime::tcpStream& s = *opened.value().stream;
  const connectionInUse sampled(*this, s.fd());
  if (abandoned()) co_return url + ": abandoned";

  std::error_code ec;
  const std::string request = requestHead("GET", target_->download, *target_, cookie_, "Connection: close\r\n");
  iovec requestPiece{const_cast<char*>(request.data()), request.size()};
  co_await s.writeAllUntil(std::span<iovec>(&requestPiece, 1), ec, end_->at());
  if (ec) co_return url + ": sending the request failed: " + connectionFailure(ec);

  const auto buffer = std::make_unique<char[]>(downloadReadBytes);
  replyReader reader(s, std::span<char>(buffer.get(), downloadReadBytes));
  auto head = co_await reader.readHead(end_->at());
  if (!head.ok()) {
    if (abandoned()) co_return url + ": abandoned";
    if (head.why() == "timed out") co_return url + ": no reply head before the window ended";
    co_return url + ": " + head.why();
  }
  const replyHead& h = head.value();
  if (h.status != 200) co_return url + ": " + statusFailure(h.status);

  chunkedCounter framing(maxHeadAndTrailerBytes - reader.headBytes());
  std::uint64_t left = h.contentLength.value_or(0);
  bool complete = false;
  bool moved = false;
  // Counts the body bytes of `piece`; an error text when the framing is bad.
  auto count = [&](std::string_view piece) -> std::string {
    std::uint64_t data = piece.size();
    if (h.chunked) {
      data = 0;
      std::size_t consumed = 0;
      const auto st = framing.feed(piece, data, consumed);
      if (st == chunkedCounter::status::bad) return url + ": " + framing.failure();
      complete = st == chunkedCounter::status::done;
    } else if (h.contentLength) {
      data = std::min<std::uint64_t>(left, piece.size());
      left -= data;
      complete = left == 0;
    }
    bodyBytes_ += data;
    if (!moved && bodyBytes_ > 0) {
      moved = true;
      markMoving();
    }
    return "";
  };
  if (auto bad = count(reader.pending()); !bad.empty()) co_return bad;
  runtime::eventLoop& loop = runtime::currentLoop();
  auto lastData = loop.now();
  std::size_t sinceYield = 0;
  readWakeUp wakeAfter;
  std::uint64_t readTotal = reader.headBytes() + reader.pending().size();
  // Each pass reads, or waits with a deadline, or ends; the cut bounds the whole.
  while (!complete) {
    if (abandoned()) co_return url + ": abandoned";
    // A socket the kernel has not said has bytes is not asked: a recv that finds nothing costs a call for nothing.
    std::optional<std::size_t> n;
    if (s.poll().readable) n = s.receiveNow(std::span<char>(buffer.get(), downloadReadBytes), ec);
    if (n) {
      if (*n == 0) {
        if (ec != runtime::endOfStream()) co_return url + ": the connection failed: " + ec.message();
        if (!h.chunked && !h.contentLength) break;  // the body ends with the connection
        co_return url + ": the service closed the connection inside the body";
      }
      if (auto bad = count(std::string_view(buffer.get(), *n)); !bad.empty()) co_return bad;
      readTotal += *n;
      readSoFar(readTotal);
      wakeAfter.tookRead(s.fd(), *n);
      // Other work on this loop gets its turn now and then, and the loop's clock, read once a turn, tells the end.
      sinceYield += *n;
      if (sinceYield >= bytesPerTurn) {
        sinceYield = 0;
        co_await runtime::yieldToLoop();
        if (end_->reached(loop.now())) break;
      }
      lastData = loop.now();
      continue;
    }
    // Fewer bytes than the wake-up bound may wait in the socket: it is looked at again after a while anyway.
    const auto wakeBy = std::min({end_->at(), lastData + stallLimit, steadyClock::now() + lookAgainAfter});
    const bool arrived = co_await runtime::readableUntil(s.poll(), wakeBy);
    if (arrived) continue;
    const auto now = steadyClock::now();
    if (end_->reached(now)) break;  // our window is over; the rest is not wanted
    if (now < lastData + stallLimit) {
      s.poll().readable = true;  // a recv takes what is there, however little
      continue;
    }
    co_return url + ": no data for " + std::to_string(stallLimit.count()) + " s";
  }
  co_return std::string();
}

}  // namespace linkgauge::measure
