#include "http/conn.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <exception>
#include <memory>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>
#include <string>

#include "http/bare_reply.hpp"
#include "http/body.hpp"
#include "http/drop_queued.hpp"
#include "http/path.hpp"
#include "http/read_buffer.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace linkgauge::http {
namespace {

using asio::redirect_error;
using asio::use_awaitable;

// Dropped in one go while a closing connection waits, before the loop's other connections get a turn.
constexpr std::size_t maxLingerDropPerWake = 4u << 20;

enum class afterRequest { keepOpen, close, lingerThenClose };

asio::awaitable<afterRequest> sendBare(asio::ip::tcp::socket& sock, std::string_view bytes) {
  asio::error_code ec;
  co_await asio::async_write(sock, asio::buffer(bytes), redirect_error(use_awaitable, ec));
  co_return afterRequest::lingerThenClose;
}

// Browsers read a backslash in a Location as a slash, so "//\\host" cleaned to "/\\host" would send them to
// another site; escaped, it stays a path on this one. One pass, so that a path of backslashes costs linear time.
std::string escapeBackslashes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\') {
      out.append("%5C");
    } else {
      out.push_back(c);
    }
  }
  return out;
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
  bool requestLineChecked = false;
  for (;;) {
    if (auto end = findHeadEnd(buf.unread(), scan)) co_return end;
    if (scan.requestLineEnd != 0 && !requestLineChecked) {
      requestLineChecked = true;
      const std::size_t start = scan.requestLineStart;
      if (requestLineLacksVersion(buf.unread().substr(start, scan.requestLineEnd - start))) {
        bare = bareReplyBytes(badRequest::plain400);
        co_return std::nullopt;
      }
    }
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
    body.leaveUnread();
    co_await answerExpectationFailed(w);
  } else if (head.asteriskTarget) {
    co_await answerAsterisk(w, head);
  } else {
    router::match m = settings.routes.find(head.path);
    if (m.badEscape) co_return co_await sendBare(sock, bareReplyBytes(badRequest::plain400));
    if (auto cleaned = cleanedIfNotCanonical(head.path)) {
      std::string location = escapeBackslashes(*cleaned);
      if (!head.query.empty()) {
        location.push_back('?');
        location.append(head.query);
      }
      co_await replyRedirect(w, head.method, location, 301);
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

void park(std::unique_ptr<asio::ip::tcp::socket> sock, const connectionSettings& settings);

std::string peerText(const asio::ip::tcp::socket& sock) {
  asio::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  if (ec) return "unknown peer";
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// Drops what the client has sent so far, up to a bound per call so that a fast sender cannot hold the loop.
// False once the stream has ended or failed.
bool dropArrivedBytes(asio::ip::tcp::socket& sock) {
  for (std::size_t dropped = 0; dropped < maxLingerDropPerWake;) {
    const ssize_t n = detail::dropQueued(sock.native_handle(), maxLingerDropPerWake - dropped);
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

// Closing a socket with unread bytes queued resets the connection, and a reset can destroy a reply the client
// has not read yet; so the bytes that still come are dropped until `quiet` passes without any, the client ends
// its stream, or `limit` has passed in all.
asio::awaitable<void> lingerThenClose(asio::ip::tcp::socket& sock, std::chrono::milliseconds quiet,
                                      std::chrono::milliseconds limit) {
  using std::chrono::steady_clock;
  using namespace asio::experimental::awaitable_operators;
  asio::error_code ignored;
  sock.shutdown(asio::socket_base::shutdown_send, ignored);
  const steady_clock::time_point giveUp = steady_clock::now() + limit;
  asio::steady_timer timer(sock.get_executor());
  for (;;) {
    const steady_clock::time_point now = steady_clock::now();
    if (now >= giveUp) co_return;
    timer.expires_after(std::min<steady_clock::duration>(quiet, giveUp - now));
    asio::error_code readable, timedOut;
    auto first = co_await (sock.async_wait(asio::socket_base::wait_read, redirect_error(use_awaitable, readable)) ||
                           timer.async_wait(redirect_error(use_awaitable, timedOut)));
    if (first.index() != 0 || readable) co_return;
    if (!dropArrivedBytes(sock)) co_return;
  }
}

// Serves the requests that are ready, then parks the connection again or closes it.
asio::awaitable<void> serveReady(std::unique_ptr<asio::ip::tcp::socket> sock, const connectionSettings& settings) {
  afterRequest next = afterRequest::close;
  try {
    readBuffer buf;
    do {
      next = co_await serveOne(*sock, buf, settings);
    } while (next == afterRequest::keepOpen && buf.hasData());
  } catch (const std::exception& e) {
    settings.log("http: panic serving " + peerText(*sock) + ": " + e.what());
    next = afterRequest::close;
  }
  if (next == afterRequest::keepOpen) {
    park(std::move(sock), settings);
    co_return;
  }
  if (next == afterRequest::lingerThenClose) {
    co_await lingerThenClose(*sock, settings.lingerDelay, settings.lingerLimit);
  }
  asio::error_code ignored;
  sock->close(ignored);
}

void park(std::unique_ptr<asio::ip::tcp::socket> sock, const connectionSettings& settings) {
  asio::ip::tcp::socket& s = *sock;
  s.async_wait(asio::socket_base::wait_read, [sock = std::move(sock), &settings](const asio::error_code& ec) mutable {
    if (ec) return;  // the socket was closed under us
    auto executor = sock->get_executor();
    asio::co_spawn(executor, serveReady(std::move(sock), settings), [&settings](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        settings.log(std::string("http: panic serving connection: ") + x.what());
      } catch (...) {
        settings.log("http: panic serving connection");
      }
    });
  });
}

}  // namespace

void serveConnection(asio::ip::tcp::socket sock, const connectionSettings& settings) {
  auto owned = std::make_unique<asio::ip::tcp::socket>(std::move(sock));
  auto executor = owned->get_executor();
  // The wait is started on the connection's own loop, which may be another thread's.
  asio::post(executor, [owned = std::move(owned), &settings]() mutable { park(std::move(owned), settings); });
}

}  // namespace linkgauge::http
