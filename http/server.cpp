#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>

#include <csignal>

#include <asio/co_spawn.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

namespace linkgauge::http {
namespace {

using asio::ip::tcp;

// The system's text for an error, in the lower-case form the log lines use ("address already in use").
std::string errorText(const asio::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

bool temporaryAcceptError(const asio::error_code& ec) {
  int v = ec.value();
  return ec.category() == asio::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

// Failures of one pending connection that say nothing about the listener.
bool connectionAcceptError(const asio::error_code& ec) {
  int v = ec.value();
  return ec.category() == asio::system_category() &&
         (v == ECONNABORTED || v == EINTR || v == EPROTO || v == EPERM || v == ENETDOWN || v == ENOPROTOOPT ||
          v == EHOSTDOWN || v == ENONET || v == EHOSTUNREACH || v == EOPNOTSUPP || v == ENETUNREACH);
}

// sendfile(2) takes no MSG_NOSIGNAL, so a client gone in the middle of a download would raise SIGPIPE. The
// serving threads keep that signal blocked (its disposition stays the default): the write fails with EPIPE.
class brokenPipeBlocked {
 public:
  brokenPipeBlocked() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
  }
  ~brokenPipeBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  brokenPipeBlocked(const brokenPipeBlocked&) = delete;
  brokenPipeBlocked& operator=(const brokenPipeBlocked&) = delete;

 private:
  sigset_t previous_;
};

void tuneAccepted(tcp::socket& sock) {
  asio::error_code ignored;  // a socket that refuses an option still serves
  sock.set_option(tcp::no_delay(true), ignored);
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  int period = static_cast<int>(keepAlivePeriod.count());
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

}  // namespace

void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);  // serving goes on with the old limit if this is refused
  }
}

server::server(const router& routes, logSink log, unsigned threads)
    : routes_(routes), log_(std::move(log)), settings_{routes_, log_} {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
}

server::~server() = default;

result<std::uint16_t> server::listen(std::int64_t port) {
  std::string address = ":" + std::to_string(port);
  if (port < 0 || port > 65535) return error{"listen tcp: address " + std::to_string(port) + ": invalid port"};
  auto fail = [&](std::string_view op, const asio::error_code& ec) {
    return error{"listen tcp " + address + ": " + std::string(op) + ": " + errorText(ec)};
  };
  auto acceptor = std::make_unique<tcp::acceptor>(*contexts_[0]);
  asio::error_code ec;
  bool v6 = true;
  acceptor->open(tcp::v6(), ec);
  if (ec) {
    // No IPv6 on this system: all IPv4 addresses instead.
    v6 = false;
    acceptor->open(tcp::v4(), ec);
  }
  if (ec) return fail("socket", ec);
  if (v6) acceptor->set_option(asio::ip::v6_only(false), ec);
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  auto port16 = static_cast<std::uint16_t>(port);
  acceptor->bind(v6 ? tcp::endpoint(asio::ip::address_v6::any(), port16)
                    : tcp::endpoint(asio::ip::address_v4::any(), port16),
                 ec);
  if (ec) return fail("bind", ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  std::uint16_t bound = acceptor->local_endpoint(ec).port();
  listenAddress_ = (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(bound);
  acceptor_ = std::move(acceptor);
  return bound;
}

asio::awaitable<void> server::acceptLoop() {
  std::size_t next = 0;
  std::chrono::milliseconds backoff{0};
  asio::steady_timer pause(*contexts_[0]);
  for (;;) {
    asio::io_context& target = *contexts_[next];
    asio::error_code ec;
    tcp::socket sock = co_await acceptor_->async_accept(target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (connectionAcceptError(ec)) continue;
      if (!temporaryAcceptError(ec)) {
        fatal_ = "accept tcp " + listenAddress_ + ": accept4: " + errorText(ec);
        for (auto& c : contexts_) c->stop();
        co_return;
      }
      backoff = backoff.count() == 0 ? firstAcceptBackoff : std::min(backoff * 2, maxAcceptBackoff);
      log_("http: Accept error: accept tcp " + listenAddress_ + ": accept4: " + errorText(ec) + "; retrying in " +
           durationText(backoff));
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    next = (next + 1) % contexts_.size();
    tuneAccepted(sock);
    serveConnection(std::move(sock), settings_);
  }
}

void server::stop() {
  for (auto& c : contexts_) c->stop();
}

std::string server::run() {
  asio::co_spawn(*contexts_[0], acceptLoop(), [this](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      fatal_ = x.what();
    }
    for (auto& c : contexts_) c->stop();
  });
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : contexts_) guards.push_back(asio::make_work_guard(*c));
  std::vector<std::thread> threads;
  brokenPipeBlocked quiet;  // threads started below inherit the mask
  for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([c = contexts_[i].get()] { c->run(); });
  contexts_[0]->run();
  for (auto& t : threads) t.join();
  return fatal_;
}

}  // namespace linkgauge::http
