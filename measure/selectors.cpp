#include "measure/selectors.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace linkgauge::measure {

namespace {

constexpr std::size_t ipv4Bytes = 4;
constexpr std::size_t ipv6Bytes = 16;
constexpr std::uint64_t maxMark = std::numeric_limits<std::uint32_t>::max();
constexpr unsigned hexBase = 16;
constexpr unsigned decimalBase = 10;

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::optional<unsigned> digitIn(char c, unsigned base) {
  unsigned d = 0;
  if (c >= '0' && c <= '9') {
    d = static_cast<unsigned>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    d = static_cast<unsigned>(c - 'a') + 10u;
  } else if (c >= 'A' && c <= 'F') {
    d = static_cast<unsigned>(c - 'A') + 10u;
  } else {
    return std::nullopt;
  }
  if (d >= base) return std::nullopt;
  return d;
}

std::optional<sourceAddress> parseAddress(const std::string& text) {
  sourceAddress a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

bool validDeviceName(std::string_view name) {
  if (name.empty() || name.size() > maxInterfaceNameBytes || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == ':' || static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
  });
}

const char* familyName(int family) { return family == AF_INET ? "IPv4" : "IPv6"; }

bool sameAddress(const sockaddr* a, const sourceAddress& want) {
  if (a == nullptr || a->sa_family != want.family) return false;
  if (want.family == AF_INET) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr, want.bytes.data(), ipv4Bytes) == 0;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, want.bytes.data(), ipv6Bytes) == 0;
}

bool onThisMachine(const sourceAddress& want) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) found = sameAddress(i->ifa_addr, want);
  freeifaddrs(list);
  return found;
}

// The cause in the kernel's words, and what to do about a missing privilege.
std::string cause(int err, std::string_view capability) {
  std::string text = std::strerror(err);
  if (err == EPERM || err == EACCES) text += " (needs " + std::string(capability) + ", or running as root)";
  return text;
}

}  // namespace

void refusalRecord::note(const std::string& why) {
  std::lock_guard lock(mu_);
  if (!first_) first_ = why;
}

std::optional<std::string> refusalRecord::first() const {
  std::lock_guard lock(mu_);
  return first_;
}

result<std::uint32_t> parseMark(std::string_view text) {
  const error bad{"--mark must be a number, decimal or 0x hex, from 0 to " + std::to_string(maxMark) + ", got " +
                  quoted(text)};
  unsigned base = decimalBase;
  std::string_view digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = hexBase;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    return bad;  // a leading zero reads as octal elsewhere (ip rule): refused rather than guessed
  }
  if (digits.empty()) return bad;
  std::uint64_t n = 0;
  for (char c : digits) {
    auto d = digitIn(c, base);
    if (!d) return bad;
    n = n * base + *d;
    if (n > maxMark) return bad;
  }
  return static_cast<std::uint32_t>(n);
}

result<selectorSet> parseVia(std::string_view given) {
  selectorSet set;
  if (given.empty()) return error{"--via needs a set of selectors, e.g. --via wan1 or --via eth2,mark=0x2"};
  // Messages quote the whole set as given; `rest` is what is left to read of it.
  std::string_view rest = given;
  bool first = true;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const auto eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = item.substr(eq + 1);
    } else if (first && !item.empty()) {
      key = "interface";
      value = item;
    } else {
      return error{"--via " + quoted(given) + ": " + quoted(item) +
                   " is not KEY=VALUE (keys: interface, bind-ip, mark)"};
    }
    std::optional<std::string>* slot = key == "interface" ? &set.Interface
                                       : key == "bind-ip" ? &set.BindIP
                                       : key == "mark"    ? &set.Mark
                                                          : nullptr;
    if (slot == nullptr) {
      return error{"--via " + quoted(given) + ": unknown key " + quoted(key) + " (keys: interface, bind-ip, mark)"};
    }
    if (*slot) return error{"--via " + quoted(given) + ": " + std::string(key) + " is given twice"};
    *slot = std::string(value);
    first = false;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return set;
}

result<socketBinding> bindingFor(const selectorSet& set) {
  socketBinding b;
  if (set.Interface && !set.Interface->empty() && *set.Interface != anyInterface) {
    if (!validDeviceName(*set.Interface)) {
      return error{"--interface " + quoted(*set.Interface) + " is not a device name (1 to " +
                   std::to_string(maxInterfaceNameBytes) + " bytes, no '/', ':' or blank)"};
    }
    b.device = *set.Interface;
  }
  if (set.BindIP && !set.BindIP->empty()) {
    b.source = parseAddress(*set.BindIP);
    if (!b.source) return error{"--bind-ip " + quoted(*set.BindIP) + " is not an IPv4 or IPv6 address"};
    b.bindIPText = *set.BindIP;
  }
  if (set.Mark && !set.Mark->empty()) {
    auto m = parseMark(*set.Mark);
    if (!m.ok()) return error{m.why()};
    b.mark = m.value();
    b.markText = *set.Mark;
  }
  return b;
}

result<std::vector<int>> addressFamilies(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return error{"cannot resolve " + host + ": " + gai_strerror(rc)};
  }
  std::vector<int> families;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (std::find(families.begin(), families.end(), a->ai_family) == families.end()) families.push_back(a->ai_family);
  }
  freeaddrinfo(found);
  if (families.empty()) return error{"cannot resolve " + host + ": no address"};
  return families;
}

result<bool> checkBinding(const socketBinding& binding, const std::vector<int>& serviceFamilies) {
  if (!binding.device.empty() && if_nametoindex(binding.device.c_str()) == 0) {
    return error{"--interface " + binding.device + ": no such interface on this machine"};
  }
  if (binding.source) {
    if (!onThisMachine(*binding.source)) {
      return error{"--bind-ip " + binding.bindIPText + ": not an address of this machine (no interface has it)"};
    }
    const int family = binding.source->family;
    if (std::find(serviceFamilies.begin(), serviceFamilies.end(), family) == serviceFamilies.end()) {
      return error{"--bind-ip " + binding.bindIPText + ": an " + familyName(family) +
                   " source cannot reach the service, which has no " + familyName(family) + " address"};
    }
  }
  if (binding.bindsNothing() || serviceFamilies.empty()) return true;
  const int family = binding.source ? binding.source->family : serviceFamilies.front();
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error{std::string("cannot open a socket to try the selectors on: ") + std::strerror(errno)};
  socketBinding trial = binding;
  trial.refusals = std::make_shared<refusalRecord>();  // a refusal here is this check's error, not the run's
  auto refused = applyBinding(fd, trial);
  ::close(fd);
  if (refused) return error{*refused};
  return true;
}

std::optional<std::string> applyBinding(int fd, const socketBinding& binding) {
  std::optional<std::string> why;
  if (!binding.device.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, binding.device.c_str(),
                                              static_cast<socklen_t>(binding.device.size())) != 0) {
    const int err = errno;
    why = "--interface " + binding.device + ": the socket cannot be bound to the device: " +
          (err == ENODEV ? std::string("no such interface on this machine") : cause(err, "CAP_NET_RAW"));
  }
  if (!why && binding.mark) {
    const std::uint32_t mark = *binding.mark;
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      why = "--mark " + binding.markText + ": the socket cannot be marked: " + cause(errno, "CAP_NET_ADMIN");
    }
  }
  if (!why && binding.source) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (binding.source->family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      std::memcpy(&v4->sin_addr, binding.source->bytes.data(), ipv4Bytes);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      std::memcpy(&v6->sin6_addr, binding.source->bytes.data(), ipv6Bytes);
      length = sizeof *v6;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      why = "--bind-ip " + binding.bindIPText + ": the socket cannot take the source address: " + std::strerror(errno);
    }
  }
  if (why) binding.refusals->note(*why);
  return why;
}

void curlBinding::attach(CURL* handle, const socketBinding& binding) {
  binding_ = binding;
  failure_.clear();
  long resolve = CURL_IPRESOLVE_WHATEVER;
  if (binding_.source) resolve = binding_.source->family == AF_INET ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_V6;
  curl_easy_setopt(handle, CURLOPT_IPRESOLVE, resolve);
}

// libcurl's own CURLOPT_INTERFACE ("if!NAME") binds the address of the device when SO_BINDTODEVICE is refused,
// which would measure a route we were not asked for; so every selector goes through our one function.
int curlBinding::apply(curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN || binding_.bindsNothing()) return CURL_SOCKOPT_OK;
  auto refused = applyBinding(fd, binding_);
  if (!refused) return CURL_SOCKOPT_OK;
  failure_ = *refused;
  return CURL_SOCKOPT_ERROR;
}

std::string describeSelectors(const selectorSet& set) {
  std::string out;
  auto add = [&](const char* key, const std::optional<std::string>& v) {
    if (!v) return;
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    out += *v;
  };
  add("interface", set.Interface);
  add("bind_ip", set.BindIP);
  add("mark", set.Mark);
  return out.empty() ? "the default route" : out;
}

}  // namespace linkgauge::measure
