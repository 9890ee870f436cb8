#include "http/conn.hpp"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>
#include <string>

#include "http/bare_reply.hpp"
#include "http/body.hpp"
#include "http/path.hpp"
#include "http/read_buffer.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace linkgauge::http {
namespace {

using asio::redirect_error;
using asio::use_awaitable;

enum class afterRequest { keepOpen, close, lingerThenClose };

asio::awaitable<afterRequest> sendBare(asio::ip::tcp::socket& sock, std::string_view bytes) {
  asio::error_code ec;
  co_await asio::async_write(sock, asio::buffer(bytes), redirect_error(use_awaitable, ec));
  co_return afterRequest::lingerThenClose;
}

// The layer's own replies that still go through the writer, so they carry Date like any handler's.
asio::awaitable<void> answerAsterisk(responseWriter& w, const requestHead& head) {
  if (head.method == "OPTIONS") {
    w.header().set("Content-Length", "0");
  } else {
    w.header().set("Connection", "close");
    w.writeHeader(400);
  }
  co_return;
}

asio::awaitable<void> answerExpectationFailed(responseWriter& w) {
  w.header().set("Connection", "close");
  w.writeHeader(417);
  co_return;
}

asio::awaitable<void> answerNotFound(responseWriter& w) { co_await replyError(w, 404, "404 page not found"); }

// Reads until the buffer holds a whole head; nullopt when the client went away or sent junk (then `bare` is the
// reply it gets, if any).
asio::awaitable<std::optional<std::size_t>> readHead(asio::ip::tcp::socket& sock, readBuffer& buf,
                                                     std::string_view& bare) {
  headScan scan;
  for (;;) {
    if (auto end = findHeadEnd(buf.unread(), scan)) co_return end;
    if (headTooLarge(buf.unread().size())) {
      bare = bareReplyBytes(badRequest::tooLarge);
      co_return std::nullopt;
    }
    if (buf.space().empty()) buf.reserve(std::min(buf.capacity() * 2, maxHeaderBytes + 1));
    std::span<char> space = buf.space();
    asio::error_code ec;
    std::size_t n = co_await sock.async_read_some(asio::buffer(space.data(), space.size()),
                                                  redirect_error(use_awaitable, ec));
    buf.commit(n);
    if (ec) {
      // A head cut off by the end of the stream is answered; a connection that simply ended is not.
      if (ec == asio::error::eof && scan.pastLeadingBlankLines) bare = bareReplyBytes(badRequest::plain400);
      co_return std::nullopt;
    }
  }
}

asio::awaitable<afterRequest> serveOne(asio::ip::tcp::socket& sock, readBuffer& buf,
                                       const connectionSettings& settings) {
  buf.setFloor(0);
  buf.compact();
  std::string_view bare;
  std::optional<std::size_t> headEnd = co_await readHead(sock, buf, bare);
  if (!headEnd) {
    if (bare.empty()) co_return afterRequest::close;
    co_return co_await sendBare(sock, bare);
  }

  requestHead head;
  badRequest bad = parseRequestHead(buf.unread().substr(0, *headEnd), head);
  if (bad == badRequest::none && head.bodyFraming == framing::chunked &&
      buf.capacity() - *headEnd < chunkedReadSpace) {
    // Growing moves the bytes the views point at, so grow first and parse again.
    buf.setFloor(*headEnd);
    buf.reserve(chunkedReadSpace);
    bad = parseRequestHead(buf.unread().substr(0, *headEnd), head);
  }
  if (bad != badRequest::none && bad != badRequest::expectationFailed) {
    co_return co_await sendBare(sock, bareReplyBytes(bad));
  }
  buf.consume(*headEnd);
  buf.setFloor(*headEnd);

  bodyReader body(sock, buf, head);
  body.setMayContinue(head.expectContinue);
  responseWriter w(sock, head, body);
  request req(head, body);
  if (bad == badRequest::expectationFailed) {
    co_await answerExpectationFailed(w);
  } else if (head.asteriskTarget) {
    co_await answerAsterisk(w, head);
  } else {
    router::match m = settings.routes.find(head.path);
    if (m.badEscape) co_return co_await sendBare(sock, bareReplyBytes(badRequest::plain400));
    if (auto cleaned = cleanedIfNotCanonical(head.path)) {
      if (!head.query.empty()) {
        cleaned->push_back('?');
        cleaned->append(head.query);
      }
      co_await replyRedirect(w, head.method, *cleaned, 301);
    } else if (m.found) {
      co_await (*m.found)(w, req);
    } else {
      co_await answerNotFound(w);
    }
  }
  asio::error_code ec = co_await w.finish();
  if (ec) co_return afterRequest::close;
  if (w.keepConnection()) co_return afterRequest::keepOpen;
  co_return w.lingerBeforeClose() ? afterRequest::lingerThenClose : afterRequest::close;
}

}  // namespace

asio::awaitable<void> serveConnection(asio::ip::tcp::socket sock, const connectionSettings& settings) {
  readBuffer buf;
  afterRequest next = afterRequest::keepOpen;
  while (next == afterRequest::keepOpen) {
    if (!buf.hasData()) {
      // Idle: hold no buffer while waiting for the client's next request.
      buf.releaseIfEmpty();
      asio::error_code ec;
      co_await sock.async_wait(asio::socket_base::wait_read, redirect_error(use_awaitable, ec));
      if (ec) break;
    }
    next = co_await serveOne(sock, buf, settings);
  }
  asio::error_code ignored;
  if (next == afterRequest::lingerThenClose) {
    sock.shutdown(asio::socket_base::shutdown_send, ignored);
    asio::steady_timer wait(sock.get_executor(), settings.lingerDelay);
    co_await wait.async_wait(redirect_error(use_awaitable, ignored));
  }
  sock.close(ignored);
}

}  // namespace linkgauge::http
