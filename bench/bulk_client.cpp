// Bulk load generator for the benchmark: moves large bodies over N parallel TCP streams to 127.0.0.1.
//
//   bulk_client download --url http://127.0.0.1:P/download (or --port P [--path X]) ...
//   bulk_client download --port P [--path /download] [--cookie 'lkg_session=...'] [--streams N]
//                        [--max-bytes B] [--for-seconds S] [--timeout S] [--read-bytes B]
//   bulk_client upload   --port P [--path /upload] [--cookie ...] [--streams N] [--bytes B]
//                        [--chunked] [--chunk-bytes B] [--timeout S]
//
// It prints one line of key=value pairs on standard output:
//   mode=download streams=2 bytes=123 seconds=10.01 gbps=0.098 status=200 ok=1 received=... stream_gbps=a,b
//   fairness=0.9990
// `bytes` is what moved through the sockets after the response head (download) or the request body bytes sent
// (upload); `received` is the sum of the server's {"received_bytes":N} answers (upload only).
// `stream_gbps` is each stream's bytes over its own time, `fairness` Jain's index of those rates.
// --for-seconds S makes each download stream repeat its request (a new connection each time) until S seconds
// have passed, so that a short body (a 1 GiB file) is measured over as long as a timed one.
// Download counts the body as it comes off the wire: chunk framing of a chunked reply is counted with it
// (about 10 bytes per 32 KiB chunk, 0.03%), which is fine for a rate.
// --read-bytes B reads with recv calls of B bytes and leaves the socket's receive buffer at the kernel's default,
// as an application reading in small pieces does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t recvBufferBytes = 1u << 20;    // one recv call reads up to 1 MiB
constexpr std::size_t sendBufferBytes = 4u << 20;    // the zero buffer that every upload sends from
constexpr std::size_t defaultChunkBytes = 1u << 20;  // chunk size for chunked uploads
constexpr std::uint64_t defaultUploadBytes = 512ull << 20;
constexpr std::size_t maxHeadBytes = 64 * 1024;
constexpr int defaultTimeoutSeconds = 60;

using steadyClock = std::chrono::steady_clock;

struct options {
  std::string mode;
  int port = 0;
  std::string path;
  std::string cookie;
  int streams = 1;
  std::uint64_t maxBytes = 0;  // download: stop after this many body bytes (0 = until the body ends)
  int forSeconds = 0;          // download: repeat the request until this long has passed (0 = once)
  std::uint64_t bytes = defaultUploadBytes;
  bool chunked = false;
  std::size_t chunkBytes = defaultChunkBytes;
  int timeoutSeconds = defaultTimeoutSeconds;
  std::size_t readBytes = recvBufferBytes;  // download: bytes asked for per recv
  bool smallReads = false;                  // download: --read-bytes given: the kernel's default socket buffer
};

struct streamResult {
  std::uint64_t bytes = 0;
  std::uint64_t received = 0;
  int requests = 0;
  int status = 0;
  bool ok = false;
  std::string error;
  double seconds = 0;  // the stream's own time, from the common start to its last byte
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "bulk_client: %s\n", why);
  std::fprintf(stderr,
               "usage: bulk_client download|upload --url http://127.0.0.1:P/PATH | --port P [--path X]\n"
               "       [--cookie C] [--streams N] [--for-seconds S]\n"
               "       [--max-bytes B] [--bytes B] [--chunked] [--chunk-bytes B] [--timeout S]\n");
  std::exit(2);
}

std::uint64_t parseNumber(const char* s) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s) usage("bad number");
  std::uint64_t mult = 1;
  if (*end == 'K' || *end == 'k') mult = 1ull << 10;
  if (*end == 'M' || *end == 'm') mult = 1ull << 20;
  if (*end == 'G' || *end == 'g') mult = 1ull << 30;
  return static_cast<std::uint64_t>(v) * mult;
}

options parseOptions(int argc, char** argv) {
  if (argc < 2) usage("missing mode");
  options o;
  o.mode = argv[1];
  if (o.mode != "download" && o.mode != "upload") usage("mode must be download or upload");
  o.path = o.mode == "download" ? "/download" : "/upload";
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) usage("option needs a value");
      return argv[++i];
    };
    if (a == "--url") {
      // Loopback only: the benchmark never sends traffic anywhere else.
      std::string url = next();
      const std::string prefix = "http://127.0.0.1:";
      if (url.compare(0, prefix.size(), prefix) != 0) usage("--url must start with http://127.0.0.1:PORT");
      std::size_t slash = url.find('/', prefix.size());
      o.port = std::atoi(url.substr(prefix.size(), slash - prefix.size()).c_str());
      o.path = slash == std::string::npos ? "/" : url.substr(slash);
    } else if (a == "--port")
      o.port = static_cast<int>(parseNumber(next()));
    else if (a == "--path")
      o.path = next();
    else if (a == "--cookie")
      o.cookie = next();
    else if (a == "--streams")
      o.streams = static_cast<int>(parseNumber(next()));
    else if (a == "--max-bytes")
      o.maxBytes = parseNumber(next());
    else if (a == "--for-seconds")
      o.forSeconds = static_cast<int>(parseNumber(next()));
    else if (a == "--bytes")
      o.bytes = parseNumber(next());
    else if (a == "--chunked")
      o.chunked = true;
    else if (a == "--chunk-bytes")
      o.chunkBytes = static_cast<std::size_t>(parseNumber(next()));
    else if (a == "--timeout")
      o.timeoutSeconds = static_cast<int>(parseNumber(next()));
    else if (a == "--read-bytes") {
      o.readBytes = static_cast<std::size_t>(parseNumber(next()));
      o.smallReads = true;
    } else
      usage("unknown option");
  }
  if (o.port <= 0 || o.port > 65535) usage("--port is required");
  if (o.streams < 1 || o.streams > 64) usage("--streams must be 1..64");
  if (o.chunkBytes == 0 || o.chunkBytes > sendBufferBytes) usage("--chunk-bytes must be 1..4M");
  if (o.timeoutSeconds < 1) usage("--timeout must be >= 1");
  if (o.readBytes == 0 || o.readBytes > recvBufferBytes) usage("--read-bytes must be 1..1M");
  return o;
}

int connectLoopback(int port, int timeoutSeconds, std::string& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  timeval tv{timeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the iovecs whole, moving past what each writev took.
bool writevAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

std::string requestHead(const options& o, const char* method, const std::string& bodyHeaders) {
  std::string head = std::string(method) + " " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) +
                     "\r\nUser-Agent: bulk_client\r\nAccept: */*\r\n";
  if (!o.cookie.empty()) head += "Cookie: " + o.cookie + "\r\n";
  head += bodyHeaders;
  head += "Connection: close\r\n\r\n";
  return head;
}

int parseStatus(const std::string& head) {
  // "HTTP/1.1 200 OK"
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(head.c_str() + 9);
}

// Returns the Content-Length of a response head, or -1 when it has none.
long long contentLength(const std::string& head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return -1;
  return std::atoll(lower.c_str() + at + 17);
}

// Reads until the end of the response head; `rest` gets the body bytes that came with it.
bool readHead(int fd, std::string& head, std::string& rest, std::string& error) {
  std::string buf;
  char tmp[16 * 1024];
  while (buf.size() < maxHeadBytes) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n == 0 ? "closed before the response head" : std::string("recv: ") + std::strerror(errno);
      return false;
    }
    buf.append(tmp, static_cast<std::size_t>(n));
    std::size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = buf.substr(0, end + 4);
      rest = buf.substr(end + 4);
      return true;
    }
  }
  error = "response head too large";
  return false;
}

void downloadOnce(const options& o, streamResult& r) {
  int fd = connectLoopback(o.port, o.timeoutSeconds, r.error);
  if (fd < 0) return;
  int size = static_cast<int>(recvBufferBytes * 4);
  if (!o.smallReads) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  std::string req = requestHead(o, "GET", "");
  if (!sendAll(fd, req.data(), req.size())) {
    r.error = "send failed";
    ::close(fd);
    return;
  }
  std::string head, rest;
  if (!readHead(fd, head, rest, r.error)) {
    ::close(fd);
    return;
  }
  r.status = parseStatus(head);
  long long length = contentLength(head);
  std::uint64_t limit = o.maxBytes;
  if (length >= 0 && (limit == 0 || static_cast<std::uint64_t>(length) < limit))
    limit = static_cast<std::uint64_t>(length);
  r.bytes = rest.size();
  std::vector<char> buf(o.readBytes);
  const auto deadline = steadyClock::now() + std::chrono::seconds(o.timeoutSeconds);
  bool ended = false;
  while (limit == 0 || r.bytes < limit) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = std::string("recv: ") + std::strerror(errno);
      break;
    }
    if (n == 0) {
      ended = true;
      break;
    }
    r.bytes += static_cast<std::uint64_t>(n);
    if (steadyClock::now() > deadline) {
      r.error = "timeout";
      break;
    }
  }
  if (limit != 0 && r.bytes > limit) r.bytes = limit;
  r.ok = r.status == 200 && r.error.empty() && (ended || (limit != 0 && r.bytes >= limit));
  ::close(fd);
}

// One download, or several back to back for --for-seconds; bounded by maxRepeats and the timeout.
void runDownload(const options& o, streamResult& r) {
  constexpr int maxRepeats = 10000;
  const auto start = steadyClock::now();
  const auto until = start + std::chrono::seconds(o.forSeconds);
  std::uint64_t total = 0;
  for (int i = 0; i < maxRepeats; ++i) {
    streamResult one;
    downloadOnce(o, one);
    total += one.bytes;
    r.status = one.status;
    r.ok = one.ok;
    r.error = one.error;
    ++r.requests;
    if (!one.ok || steadyClock::now() >= until) break;
    if (steadyClock::now() - start > std::chrono::seconds(o.timeoutSeconds)) break;
  }
  r.bytes = total;
}

void runUpload(const options& o, const std::vector<char>& zeros, streamResult& r) {
  int fd = connectLoopback(o.port, o.timeoutSeconds, r.error);
  if (fd < 0) return;
  int size = static_cast<int>(recvBufferBytes * 4);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::string bodyHeaders = "Content-Type: application/octet-stream\r\n";
  bodyHeaders +=
      o.chunked ? std::string("Transfer-Encoding: chunked\r\n") : "Content-Length: " + std::to_string(o.bytes) + "\r\n";
  std::string req = requestHead(o, "POST", bodyHeaders);
  if (!sendAll(fd, req.data(), req.size())) {
    r.error = "send failed";
    ::close(fd);
    return;
  }
  const auto deadline = steadyClock::now() + std::chrono::seconds(o.timeoutSeconds);
  std::uint64_t left = o.bytes;
  bool sent = true;
  while (left > 0) {
    if (o.chunked) {
      // Several chunks per writev: "<hex>\r\n" + data + "\r\n", each chunk o.chunkBytes long.
      constexpr int chunksPerCall = 4;
      char frames[chunksPerCall][24];
      iovec iov[chunksPerCall * 3];
      int count = 0;
      std::uint64_t batch = 0;
      for (int c = 0; c < chunksPerCall && left > 0; ++c) {
        std::size_t n = left < o.chunkBytes ? static_cast<std::size_t>(left) : o.chunkBytes;
        int len = std::snprintf(frames[c], sizeof frames[c], "%zx\r\n", n);
        iov[count++] = {frames[c], static_cast<std::size_t>(len)};
        iov[count++] = {const_cast<char*>(zeros.data()), n};
        iov[count++] = {const_cast<char*>("\r\n"), 2};
        left -= n;
        batch += n;
      }
      if (!writevAll(fd, iov, count)) {
        sent = false;
        left += batch;
        break;
      }
    } else {
      std::size_t n = left < zeros.size() ? static_cast<std::size_t>(left) : zeros.size();
      ssize_t w = ::send(fd, zeros.data(), n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        sent = false;
        break;
      }
      left -= static_cast<std::uint64_t>(w);
    }
    if (steadyClock::now() > deadline) {
      r.error = "timeout";
      break;
    }
  }
  r.bytes = o.bytes - left;
  if (sent && r.error.empty() && o.chunked && !sendAll(fd, "0\r\n\r\n", 5)) sent = false;
  if (!sent && r.error.empty()) r.error = std::string("send: ") + std::strerror(errno);
  // The answer tells how much the server took; read it even after a failed send, the server may have answered.
  std::string head, rest;
  std::string readError;
  if (readHead(fd, head, rest, readError)) {
    r.status = parseStatus(head);
    long long length = contentLength(head);
    char tmp[4096];
    for (int i = 0; i < 64 && (length < 0 || static_cast<long long>(rest.size()) < length); ++i) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      rest.append(tmp, static_cast<std::size_t>(n));
    }
    std::size_t at = rest.find("\"received_bytes\":");
    if (at != std::string::npos) r.received = std::strtoull(rest.c_str() + at + 17, nullptr, 10);
  } else if (r.error.empty()) {
    r.error = readError;
  }
  r.requests = 1;
  r.ok = r.error.empty() && r.status == 200 && r.bytes == o.bytes;
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  options o = parseOptions(argc, argv);
  std::vector<char> zeros;
  if (o.mode == "upload") zeros.assign(sendBufferBytes, 0);
  std::vector<streamResult> results(static_cast<std::size_t>(o.streams));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < o.streams; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      streamResult& r = results[static_cast<std::size_t>(i)];
      auto began = steadyClock::now();
      if (o.mode == "download")
        runDownload(o, r);
      else
        runUpload(o, zeros, r);
      r.seconds = std::chrono::duration<double>(steadyClock::now() - began).count();
    });
  }
  while (ready.load() < o.streams) std::this_thread::yield();
  auto start = steadyClock::now();
  go.store(true);
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(steadyClock::now() - start).count();

  std::uint64_t bytes = 0, received = 0;
  int requests = 0;
  bool ok = true;
  int status = 0;
  std::string errors;
  for (const auto& r : results) {
    bytes += r.bytes;
    received += r.received;
    requests += r.requests;
    ok = ok && r.ok;
    if (status == 0 || r.status != 200) status = r.status;
    if (!r.error.empty()) errors += (errors.empty() ? "" : ";") + r.error;
  }
  double gbps = seconds > 0 ? static_cast<double>(bytes) * 8.0 / seconds / 1e9 : 0.0;
  std::printf("mode=%s streams=%d requests=%d bytes=%llu seconds=%.4f gbps=%.3f status=%d ok=%d received=%llu",
              o.mode.c_str(), o.streams, requests, static_cast<unsigned long long>(bytes), seconds, gbps, status,
              ok ? 1 : 0, static_cast<unsigned long long>(received));
  // Jain's fairness index of the streams' own rates: (sum x)^2 / (n * sum x^2), 1 when all are equal, 1/n when
  // one stream has it all.
  double sum = 0, squares = 0;
  std::string rates;
  for (const auto& r : results) {
    double rate = r.seconds > 0 ? static_cast<double>(r.bytes) * 8.0 / r.seconds / 1e9 : 0.0;
    sum += rate;
    squares += rate * rate;
    char one[32];
    std::snprintf(one, sizeof one, "%s%.3f", rates.empty() ? "" : ",", rate);
    rates += one;
  }
  double fairness = squares > 0 ? sum * sum / (static_cast<double>(results.size()) * squares) : 0.0;
  std::printf(" stream_gbps=%s fairness=%.4f", rates.c_str(), fairness);
  if (!errors.empty()) {
    for (char& c : errors)
      if (c == ' ') c = '_';
    std::printf(" error=%s", errors.c_str());
  }
  std::printf("\n");
  return ok ? 0 : 1;
}
