#include "http/response_writer.hpp"

#include <sys/sendfile.h>

#include <asio/post.hpp>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <cstring>

#include "http/date.hpp"
#include "http/header.hpp"
#include "http/status.hpp"

namespace linkgauge::http {
namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view lastChunk = "0\r\n\r\n";

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalsFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The SIGPIPE that came with a failed sendfile stays pending on the thread (serving threads block it); take it
// off so that it never fires later.
void discardPendingBrokenPipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  timespec now{};
  (void)::sigtimedwait(&pipe, nullptr, &now);  // nothing pending is fine too
}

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

responseWriter::responseWriter(asio::ip::tcp::socket& sock, const requestHead& head, bodyReader& body)
    : sock_(sock), request_(head), body_(body), isHead_(head.method == "HEAD") {}

void responseWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

asio::awaitable<void> responseWriter::commit(bool handlerDone) {
  if (status_ == 0) status_ = 200;
  body_.setMayContinue(false);
  bodyRest rest = co_await body_.settle();
  if (rest != bodyRest::consumed) {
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
  if (!request_.keepAlive || hasToken(header_.get("Connection"), "close")) closeAfter_ = true;
  bool keepAlive10 = false;
  if (!closeAfter_ && request_.versionMinor == 0) {
    // An HTTP/1.0 client can reuse the connection only when it can tell where the body ends.
    keepAlive10 = form_ == bodyForm::contentLength || form_ == bodyForm::none;
    closeAfter_ = !keepAlive10;
  }

  head_.clear();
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
  if (closeAfter_ && request_.versionMinor >= 1 && !hasToken(header_.get("Connection"), "close")) {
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
  queued_.emplace_back(frame.data(), static_cast<std::size_t>(end + 2 - frame.data()));
}

void responseWriter::queue(std::string_view bytes) {
  if (!headSent_ && queued_.empty()) queued_.emplace_back(head_.data(), head_.size());
  if (form_ == bodyForm::chunked) {
    appendChunkFrame(bytes.size());
    queued_.emplace_back(bytes.data(), bytes.size());
    queued_.emplace_back(crlf.data(), crlf.size());
  } else {
    queued_.emplace_back(bytes.data(), bytes.size());
  }
  queuedBytes_ += bytes.size();
}

asio::awaitable<asio::error_code> responseWriter::flushRepeated() {
  if (repeatedCount_ == 0) co_return asio::error_code{};
  asio::error_code ec;
  if (!headSent_ || !queued_.empty()) {
    if (ec = co_await flushQueued({}); ec) co_return ec;
  }
  off_t offset = 0;
  std::size_t left = repeatedCount_ * repeated_->frameBytes();
  repeatedCount_ = 0;
  sock_.native_non_blocking(true, ec);
  bool waited = false;
  while (!ec && left > 0) {
    ssize_t n = ::sendfile(sock_.native_handle(), repeated_->frameFile(), &offset, left);
    if (n > 0) {
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waited = true;
      co_await sock_.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno == EPIPE) discardPendingBrokenPipe();
      ec = n == 0 ? asio::error::connection_reset : asio::error_code(errno, asio::system_category());
    }
  }
  if (ec) {
    writeError_ = ec;
  } else if (!waited) {
    // A reader as fast as the sender never fills the socket: yield, so the loop's other connections get a turn.
    co_await asio::post(sock_.get_executor(), asio::redirect_error(asio::use_awaitable, ec));
    ec = {};
  }
  co_return ec;
}

asio::awaitable<asio::error_code> responseWriter::flush(std::string_view tail) {
  if (auto ec = co_await flushRepeated(); ec) co_return ec;
  co_return co_await flushQueued(tail);
}

asio::awaitable<asio::error_code> responseWriter::flushQueued(std::string_view tail) {
  if (!headSent_ && queued_.empty()) queued_.emplace_back(head_.data(), head_.size());
  if (!tail.empty()) queued_.emplace_back(tail.data(), tail.size());
  asio::error_code ec;
  if (!queued_.empty()) {
    co_await asio::async_write(sock_, queued_, asio::redirect_error(asio::use_awaitable, ec));
  }
  headSent_ = true;
  queued_.clear();
  queuedBytes_ = 0;
  framesUsed_ = 0;
  if (ec) writeError_ = ec;
  co_return ec;
}

asio::awaitable<asio::error_code> responseWriter::sendNow(std::string_view bytes) {
  if (form_ == bodyForm::none) {
    // No body goes out (HEAD): the bytes are dropped. Nothing pushes back on a handler that writes in a loop, so
    // each dropped write pauses briefly, as a send would, instead of spinning the loop.
    asio::error_code ec;
    asio::steady_timer pause(sock_.get_executor(), droppedWritePause);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return asio::error_code{};
  }
  if (auto ec = co_await flushRepeated(); ec) co_return ec;
  if (framesUsed_ >= maxQueuedChunks) {
    if (auto ec = co_await flush({}); ec) co_return ec;
  }
  queue(bytes);
  co_return co_await flush({});
}

asio::awaitable<asio::error_code> responseWriter::write(std::string_view bytes) {
  if (writeError_) co_return writeError_;
  if (bytes.empty()) co_return asio::error_code{};
  if (form_ == bodyForm::undecided) {
    if (buffered_ + bytes.size() <= bufferBeforeChunking) {
      std::memcpy(buffer_.data() + buffered_, bytes.data(), bytes.size());
      buffered_ += bytes.size();
      co_return asio::error_code{};
    }
    co_await commit(false);
    if (form_ == bodyForm::none) {
      buffered_ = 0;
      co_return co_await sendNow(bytes);
    }
    // What was buffered and the new bytes leave as one chunk.
    if (!headSent_) queued_.emplace_back(head_.data(), head_.size());
    std::size_t total = buffered_ + bytes.size();
    if (form_ == bodyForm::chunked) appendChunkFrame(total);
    if (buffered_ > 0) queued_.emplace_back(buffer_.data(), buffered_);
    queued_.emplace_back(bytes.data(), bytes.size());
    buffered_ = 0;
    co_return co_await flush(form_ == bodyForm::chunked ? crlf : std::string_view{});
  }
  co_return co_await sendNow(bytes);
}

asio::awaitable<asio::error_code> responseWriter::writeShared(const sharedBlock& block) {
  if (writeError_) co_return writeError_;
  std::string_view bytes = block.bytes();
  if (form_ == bodyForm::undecided || form_ == bodyForm::none || bytes.empty()) co_return co_await write(bytes);
  if (form_ == bodyForm::chunked && block.frameFile() >= 0) {
    if (repeated_ != &block) {
      if (auto ec = co_await flushRepeated(); ec) co_return ec;
      repeated_ = &block;
    }
    if (++repeatedCount_ >= block.framesInFile()) co_return co_await flushRepeated();
    co_return asio::error_code{};
  }
  if (auto ec = co_await flushRepeated(); ec) co_return ec;
  if (queued_.empty()) queued_.reserve(3 * maxQueuedChunks + 2);
  queue(bytes);
  if (queuedBytes_ >= coalesceBytes || framesUsed_ >= maxQueuedChunks) co_return co_await flush({});
  co_return asio::error_code{};
}

asio::awaitable<asio::error_code> responseWriter::finish() {
  if (writeError_) co_return writeError_;
  if (form_ == bodyForm::undecided) {
    co_await commit(true);
    std::array<asio::const_buffer, 2> whole{asio::buffer(head_), asio::buffer(buffer_.data(), buffered_)};
    if (form_ == bodyForm::none || isHead_) whole[1] = asio::const_buffer{};
    asio::error_code ec;
    co_await asio::async_write(sock_, whole, asio::redirect_error(asio::use_awaitable, ec));
    headSent_ = true;
    if (ec) writeError_ = ec;
    co_return ec;
  }
  co_return co_await flush(form_ == bodyForm::chunked ? lastChunk : std::string_view{});
}

}  // namespace linkgauge::http
