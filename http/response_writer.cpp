#include "http/response_writer.hpp"

#include <charconv>
#include <cstring>

#include "http/date.hpp"
#include "http/detail/text.hpp"
#include "http/header.hpp"
#include "http/status.hpp"

namespace linkgauge::http {
namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view lastChunk = "0\r\n\r\n";
// Room for a typical status line and headers, so that building them never grows the string.
constexpr std::size_t headReserve = 512;

bool bodyAllowedFor(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;  // 24 digits always suffice
  out.append(digits, end);
}

// A header value never carries a line break onto the wire: one would start a header of the client's making.
void appendValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

responseWriter::responseWriter(detail::tcpStream& sock, const detail::requestHead& head, detail::bodyReader& body)
    : sock_(sock), request_(head), body_(body), isHead_(head.method == "HEAD") {}

void responseWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

task<void> responseWriter::commit(bool handlerDone) {
  if (status_ == 0) status_ = 200;
  body_.setMayContinue(false);
  detail::bodyRest rest = co_await body_.settle();
  if (rest != detail::bodyRest::consumed) {
    closeAfter_ = true;
    linger_ = true;
  }
  bool bodyAllowed = bodyAllowedFor(status_);
  std::size_t contentLength = std::string_view::npos;
  if (handlerDone && bodyAllowed && !header_.has("Content-Length") && (!isHead_ || buffered_ > 0)) {
    form_ = bodyForm::contentLength;
    contentLength = buffered_;
  } else if (isHead_ || !bodyAllowed) {
    form_ = bodyForm::none;
  } else if (header_.has("Content-Length")) {
    form_ = bodyForm::contentLength;
  } else if (request_.versionMinor >= 1) {
    form_ = bodyForm::chunked;
  } else {
    form_ = bodyForm::untilClose;
    closeAfter_ = true;
  }
  if (!request_.keepAlive || detail::hasToken(header_.get("Connection"), "close")) closeAfter_ = true;
  bool keepAlive10 = false;
  if (!closeAfter_ && request_.versionMinor == 0) {
    // An HTTP/1.0 client can reuse the connection only when it can tell where the body ends.
    keepAlive10 = form_ == bodyForm::contentLength || form_ == bodyForm::none;
    closeAfter_ = !keepAlive10;
  }

  head_.clear();
  head_.reserve(headReserve);
  head_.append(request_.versionMinor >= 1 ? "HTTP/1.1 " : "HTTP/1.0 ");
  appendNumber(head_, static_cast<std::uint64_t>(status_));
  head_.push_back(' ');
  std::string_view text = statusText(status_);
  if (text.empty()) {
    head_.append("status code ");
    appendNumber(head_, static_cast<std::uint64_t>(status_));
  } else {
    head_.append(text);
  }
  head_.append(crlf);
  for (const headerMap::entry& e : header_.entries()) {
    head_.append(e.key);
    head_.append(": ");
    appendValue(head_, e.value);
    head_.append(crlf);
  }
  head_.append("Date: ");
  head_.append(httpDateNow());
  head_.append(crlf);
  if (contentLength != std::string_view::npos) {
    head_.append("Content-Length: ");
    appendNumber(head_, contentLength);
    head_.append(crlf);
  }
  if (closeAfter_ && request_.versionMinor >= 1 && !detail::hasToken(header_.get("Connection"), "close")) {
    head_.append("Connection: close\r\n");
  }
  if (keepAlive10) head_.append("Connection: keep-alive\r\n");
  if (form_ == bodyForm::chunked) head_.append("Transfer-Encoding: chunked\r\n");
  head_.append(crlf);
}

void responseWriter::appendChunkFrame(std::size_t size) {
  auto& frame = frames_[framesUsed_++];
  auto [end, ec] = std::to_chars(frame.data(), frame.data() + frame.size() - 2, size, 16);
  (void)ec;  // a size_t has at most 16 hex digits
  end[0] = '\r';
  end[1] = '\n';
  push(std::string_view(frame.data(), static_cast<std::size_t>(end + 2 - frame.data())));
}

void responseWriter::queue(std::string_view bytes) {
  if (!headSent_ && queued_.empty()) push(head_);
  if (form_ == bodyForm::chunked) {
    appendChunkFrame(bytes.size());
    push(bytes);
    push(crlf);
  } else {
    push(bytes);
  }
  queuedBytes_ += bytes.size();
}

task<std::error_code> responseWriter::flush(std::string_view tail) {
  if (!headSent_ && queued_.empty()) push(head_);
  if (!tail.empty()) push(tail);
  std::error_code ec;
  if (!queued_.empty()) co_await sock_.writeAll(queued_, ec);
  headSent_ = true;
  std::size_t sent = queuedBytes_;
  queued_.clear();
  queuedBytes_ = 0;
  framesUsed_ = 0;
  sharedQueued_ = 0;
  if (ec) {
    writeError_ = ec;
    co_return ec;
  }
  if (!sock_.poll().writable) {
    sentSinceYield_ = 0;  // the send waited for room, and the loop ran others meanwhile
  } else if ((sentSinceYield_ += sent) >= bytesBeforeYield) {
    // A reader as fast as the sender never fills the socket: yield, so the loop's other connections get a turn.
    sentSinceYield_ = 0;
    co_await detail::yieldToLoop();
  }
  co_return ec;
}

task<std::error_code> responseWriter::sendNow(std::string_view bytes) {
  if (form_ == bodyForm::none) {
    // No body goes out (HEAD): the bytes are dropped. Nothing pushes back on a handler that writes in a loop, so
    // each dropped write pauses briefly, as a send would, instead of spinning the loop.
    co_await detail::sleepFor(droppedWritePause);
    co_return std::error_code{};
  }
  if (framesUsed_ >= maxQueuedChunks) {
    if (auto ec = co_await flush({}); ec) co_return ec;
  }
  queue(bytes);
  co_return co_await flush({});
}

task<std::error_code> responseWriter::write(std::string_view bytes) {
  if (writeError_) co_return writeError_;
  if (bytes.empty()) co_return std::error_code{};
  if (form_ == bodyForm::undecided) {
    if (buffered_ + bytes.size() <= bufferBeforeChunking) {
      std::memcpy(buffer_.data() + buffered_, bytes.data(), bytes.size());
      buffered_ += bytes.size();
      co_return std::error_code{};
    }
    co_await commit(false);
    if (form_ == bodyForm::none) {
      buffered_ = 0;
      co_return co_await sendNow(bytes);
    }
    // What was buffered and the new bytes leave as one chunk.
    if (!headSent_) push(head_);
    std::size_t total = buffered_ + bytes.size();
    if (form_ == bodyForm::chunked) appendChunkFrame(total);
    if (buffered_ > 0) push(std::string_view(buffer_.data(), buffered_));
    push(bytes);
    queuedBytes_ += total;
    buffered_ = 0;
    co_return co_await flush(form_ == bodyForm::chunked ? crlf : std::string_view{});
  }
  co_return co_await sendNow(bytes);
}

task<std::error_code> responseWriter::writeShared(const sharedBlock& block) {
  if (writeError_) co_return writeError_;
  std::string_view bytes = block.bytes();
  if (form_ == bodyForm::undecided || form_ == bodyForm::none || bytes.empty()) co_return co_await write(bytes);
  if (queued_.empty()) queued_.reserve(3 * sharedFramesPerSend + 2);
  if (!headSent_ && queued_.empty()) push(head_);
  if (form_ == bodyForm::chunked) push(block.sizeLine());
  push(bytes);
  if (form_ == bodyForm::chunked) push(crlf);
  queuedBytes_ += bytes.size();
  if (++sharedQueued_ >= sharedFramesPerSend) co_return co_await flush({});
  co_return std::error_code{};
}

task<std::error_code> responseWriter::finish() {
  if (writeError_) co_return writeError_;
  if (form_ == bodyForm::undecided) {
    co_await commit(true);
    std::array<iovec, 2> whole{iovec{head_.data(), head_.size()}, iovec{buffer_.data(), buffered_}};
    if (form_ == bodyForm::none || isHead_) whole[1].iov_len = 0;
    std::error_code ec;
    co_await sock_.writeAll(whole, ec);
    headSent_ = true;
    if (ec) writeError_ = ec;
    co_return ec;
  }
  co_return co_await flush(form_ == bodyForm::chunked ? lastChunk : std::string_view{});
}

}  // namespace linkgauge::http
