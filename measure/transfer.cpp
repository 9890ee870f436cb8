#include "measure/transfer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace linkgauge::measure {

namespace {
// runOne's waits are this long at most, so it looks at its own deadline this often.
constexpr std::chrono::milliseconds runOneWait{100};
// libcurl ends a request at its limit; runOne gives up on it this much later if it somehow did not.
constexpr std::chrono::seconds runOneSlack{2};

long millis(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }
}  // namespace

easyHandle::easyHandle() : h_(curl_easy_init()) {
  if (h_ == nullptr) return;
  curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h_, CURLOPT_PROXY, "");
  curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, millis(connectTimeout));
  curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, millis(limit_));
  curl_easy_setopt(h_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallTimeout.count()));
  curl_easy_setopt(h_, CURLOPT_USERAGENT, "linkgauge-measure");
  curl_easy_setopt(h_, CURLOPT_TCP_NODELAY, 1L);
  // Every reply's head and trailer lines pass our budget, whatever else the request keeps of its reply.
  curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &easyHandle::readHeader);
  curl_easy_setopt(h_, CURLOPT_HEADERDATA, this);
  // Every socket libcurl opens for this handle passes here before it connects.
  curl_easy_setopt(h_, CURLOPT_SOCKOPTFUNCTION, &easyHandle::onSocket);
  curl_easy_setopt(h_, CURLOPT_SOCKOPTDATA, this);
}

int easyHandle::onSocket(void* self, curl_socket_t fd, curlsocktype purpose) {
  auto* h = static_cast<easyHandle*>(self);
  if (h->binding_.apply(fd, purpose) != CURL_SOCKOPT_OK) return CURL_SOCKOPT_ERROR;
  h->lastSocket_ = fd;
  // A socket that refuses a size still works, with the kernel's.
  if (h->sendBufferBytes_ > 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &h->sendBufferBytes_, sizeof h->sendBufferBytes_);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &h->unsentBytes_, sizeof h->unsentBytes_);
  }
  return CURL_SOCKOPT_OK;
}

void easyHandle::bulkSending(int bytes, int unsentBytes) {
  sendBufferBytes_ = bytes;
  unsentBytes_ = unsentBytes;
}

easyHandle::~easyHandle() {
  if (h_ != nullptr) curl_easy_cleanup(h_);
  curl_slist_free_all(headers_);
}

void easyHandle::aim(const serviceTarget& target, const std::string& url) {
  curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
  binding_.attach(h_, target.binding);
}

void easyHandle::setHeaders(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) break;
    list = grown;
  }
  curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
  curl_slist_free_all(headers_);
  headers_ = list;
}

void easyHandle::keepBody() {
  body_.clear();
  curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &easyHandle::writeBody);
  curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
}

void easyHandle::watchCookies() {
  cookies_.clear();
  watchCookies_ = true;
}

void easyHandle::limitTime(std::chrono::milliseconds limit) {
  // libcurl takes 0 as no limit at all.
  limit_ = std::max(limit, std::chrono::milliseconds(1));
  curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, millis(limit_));
}

void easyHandle::startRequest() {
  body_.clear();
  cookies_.clear();
  headBytes_ = 0;
  headOverBudget_ = false;
  bodyOverBudget_ = false;
  errorBuffer_[0] = '\0';
}

std::size_t easyHandle::writeBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* h = static_cast<easyHandle*>(self);
  const std::size_t n = size * count;
  if (h->body_.size() + n > maxReplyBytes) {
    h->bodyOverBudget_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  h->body_.append(data, n);
  return n;
}

std::size_t easyHandle::readHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* h = static_cast<easyHandle*>(self);
  const std::size_t n = size * count;
  h->headBytes_ += n;
  if (h->headBytes_ > maxHeadAndTrailerBytes) {
    h->headOverBudget_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!h->watchCookies_) return n;
  std::string_view line(data, n);
  constexpr std::string_view name = "set-cookie:";
  if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
    line.remove_prefix(name.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    h->cookies_.emplace_back(line);
  }
  return n;
}

long easyHandle::responseCode() const {
  long code = 0;
  curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

double easyHandle::totalTimeUs() const {
  curl_off_t us = 0;
  curl_easy_getinfo(h_, CURLINFO_TOTAL_TIME_T, &us);
  return static_cast<double>(us);
}

bool easyHandle::openedConnection() const {
  long connects = 0;
  curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &connects);
  return connects > 0;
}

std::string easyHandle::errorText(CURLcode code) const {
  if (!binding_.failure().empty()) return binding_.failure();
  if (headOverBudget_) {
    return "the reply's header and trailer lines exceed " + std::to_string(maxHeadAndTrailerBytes) + " bytes";
  }
  if (bodyOverBudget_) return "the reply body exceeds " + std::to_string(maxReplyBytes) + " bytes";
  std::string text = errorBuffer_[0] != '\0' ? std::string(errorBuffer_, strnlen(errorBuffer_, sizeof errorBuffer_))
                                             : std::string(curl_easy_strerror(code));
  // libcurl stops at a trailer line it will not hold whole (100 KiB) with these words, or at a header line so
  // long with CURLE_OUT_OF_MEMORY; a line that long is the likelier cause by far.
  if (code == CURLE_OUT_OF_MEMORY || text.find("Out of memory in chunked-encoding") != std::string::npos) {
    return "a reply line too long to take (" + text + ")";
  }
  return text;
}

multiLoop::multiLoop() : m_(curl_multi_init()) {}

multiLoop::~multiLoop() {
  if (m_ != nullptr) curl_multi_cleanup(m_);
}

bool multiLoop::add(easyHandle& h) {
  h.startRequest();
  return curl_multi_add_handle(m_, h.get()) == CURLM_OK;
}

void multiLoop::remove(const easyHandle& h) { (void)curl_multi_remove_handle(m_, h.get()); }

std::vector<multiLoop::finished> multiLoop::step(std::chrono::milliseconds maxWait) {
  std::vector<finished> done;
  auto collect = [&] {
    int running = 0;
    (void)curl_multi_perform(m_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_, &left)) {
      if (msg->msg == CURLMSG_DONE) done.push_back({msg->easy_handle, msg->data.result});
    }
  };
  collect();
  if (!done.empty()) return done;
  // Waits on the transfers' sockets, or just sleeps when none is open, so no caller spins.
  (void)curl_multi_poll(m_, nullptr, 0, static_cast<int>(maxWait.count()), nullptr);
  collect();
  return done;
}

CURLcode multiLoop::runOne(easyHandle& h) {
  if (!add(h)) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OPERATION_TIMEDOUT;
  const auto deadline = std::chrono::steady_clock::now() + h.timeLimit() + runOneSlack;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    for (const auto& f : step(runOneWait)) {
      if (f.handle == h.get()) {
        result = f.result;
        ended = true;
      }
    }
  }
  remove(h);
  return result;
}

}  // namespace linkgauge::measure
