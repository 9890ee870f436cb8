#pragma once

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace linkgauge::measure {

// The service's own value of --interface that means "no device chosen".
inline constexpr std::string_view anyInterface = "auto";
// A Linux device name is at most this many bytes (IFNAMSIZ less its terminating NUL).
inline constexpr std::size_t maxInterfaceNameBytes = 15;
// Sets of selectors one command may measure with --via.
inline constexpr std::size_t maxWANs = 16;

// The selectors of one WAN as the user wrote them (--interface, --bind-ip, --mark, or one --via); a selector not
// given is nullopt. The report records these texts, not what they were turned into.
struct selectorSet {
  std::optional<std::string> Interface;
  std::optional<std::string> BindIP;
  std::optional<std::string> Mark;
};

// An address as the kernel takes it for bind(): AF_INET (4 bytes used) or AF_INET6 (16).
struct sourceAddress {
  int family = 0;
  std::array<std::uint8_t, 16> bytes{};
};

// Collects the first refusal of any socket of a run, whichever thread opened it, so that a socket whose binding
// failed (a probe's included) fails the run instead of being counted as a lost round trip.
class refusalRecord {
 public:
  void note(const std::string& why);
  std::optional<std::string> first() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> first_;
};

// What every socket of one run is asked for. Empty and unset fields ask for nothing: the kernel's default route.
struct socketBinding {
  std::string device;                   // SO_BINDTODEVICE
  std::optional<sourceAddress> source;  // bind() with port 0
  std::optional<std::uint32_t> mark;    // SO_MARK
  std::string bindIPText;               // as given, for messages
  std::string markText;
  std::shared_ptr<refusalRecord> refusals = std::make_shared<refusalRecord>();

  bool bindsNothing() const { return device.empty() && !source && !mark; }
  // A socket of this family can take the binding (a source address fixes the family).
  bool allowsFamily(int family) const { return !source || source->family == family; }
};

// A route mark: decimal (no leading zero) or 0x hex, 0 to 2^32-1. The error names --mark and the text.
result<std::uint32_t> parseMark(std::string_view text);

// One --via value: comma-separated KEY=VALUE items with the keys interface, bind-ip and mark, each at most once;
// a first item without '=' is an interface name ("wan1" is "interface=wan1", "auto" the default route).
result<selectorSet> parseVia(std::string_view given);

// Checks the form of each selector given and turns them into a binding; "auto" and empty texts, the service's
// "not set" values, ask for nothing. Nothing is looked up on the machine yet.
result<socketBinding> bindingFor(const selectorSet& set);

// Checks `binding` against this machine and the service's address: the device exists, the source address is one
// of this machine's, the service has an address of the source's family (`serviceFamilies`: AF_INET, AF_INET6),
// and a throwaway socket of that family takes the whole binding (so a missing privilege is found before login).
result<bool> checkBinding(const socketBinding& binding, const std::vector<int>& serviceFamilies);

// The address families `host` resolves to for TCP; an error when it resolves to none.
result<std::vector<int>> addressFamilies(const std::string& host, const std::string& port);

// Applies `binding` to a socket that is not yet connected: device, mark, then the source address. The error names
// the option, its value and the cause (the capability when the kernel says EPERM); the socket is left as it is.
std::optional<std::string> applyBinding(int fd, const socketBinding& binding);

// Holds one libcurl handle's binding: the handle's socket-option callback passes every socket libcurl opens for
// it through apply(), and a refusal fails that transfer and is kept for its error text.
class curlBinding {
 public:
  // Replaces the binding for the handle's next connections and keeps libcurl to the source address's family.
  void attach(CURL* handle, const socketBinding& binding);
  // Applies the binding to a socket libcurl made: CURL_SOCKOPT_OK, or CURL_SOCKOPT_ERROR with the refusal kept.
  int apply(curl_socket_t fd, curlsocktype purpose);
  // The refusal that failed the last socket, or empty.
  const std::string& failure() const { return failure_; }

 private:
  socketBinding binding_;
  std::string failure_;
};

// The selectors as given, for a table line: "interface=wan2 mark=0x2", or "the default route" when none is.
std::string describeSelectors(const selectorSet& set);

}  // namespace linkgauge::measure
