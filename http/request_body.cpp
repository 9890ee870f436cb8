#include "http/request_body.hpp"

#include "http/detail/body.hpp"

namespace linkgauge::http {

task<std::size_t> requestBody::read(std::span<char> out, std::error_code& ec) { return reader_.read(out, ec); }

task<std::uint64_t> requestBody::discard(std::uint64_t limit, std::error_code& ec) {
  return reader_.discard(limit, ec);
}

task<bool> requestBody::readAll(std::string& out, std::size_t limit, std::error_code& ec) {
  return reader_.readAll(out, limit, ec);
}

void requestBody::leaveUnread() { reader_.leaveUnread(); }

}  // namespace linkgauge::http
