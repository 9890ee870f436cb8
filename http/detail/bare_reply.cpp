#include "http/detail/bare_reply.hpp"

namespace linkgauge::http::detail {

namespace {

// No Date and no Content-Length: the body runs to the close that follows.
#define LKG_BARE_TAIL "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
#define LKG_BARE_REPLY(status, body) "HTTP/1.1 " status LKG_BARE_TAIL body

constexpr std::string_view plain400Reply = LKG_BARE_REPLY("400 Bad Request", "400 Bad Request");
constexpr std::string_view missingHostReply =
    LKG_BARE_REPLY("400 Bad Request: missing required Host header", "400 Bad Request: missing required Host header");
constexpr std::string_view malformedHostReply =
    LKG_BARE_REPLY("400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header");
constexpr std::string_view invalidHeaderNameReply =
    LKG_BARE_REPLY("400 Bad Request: invalid header name", "400 Bad Request: invalid header name");
constexpr std::string_view invalidHeaderValueReply =
    LKG_BARE_REPLY("400 Bad Request: invalid header value", "400 Bad Request: invalid header value");
constexpr std::string_view tooLargeReply =
    LKG_BARE_REPLY("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
constexpr std::string_view versionNotSupportedReply =
    LKG_BARE_REPLY("505 HTTP Version Not Supported: unsupported protocol version",
                   "505 HTTP Version Not Supported: unsupported protocol version");
constexpr std::string_view unsupportedTransferEncodingReply =
    LKG_BARE_REPLY("501 Not Implemented", "Unsupported transfer encoding");

#undef LKG_BARE_REPLY
#undef LKG_BARE_TAIL

}  // namespace

std::string_view bareReplyBytes(badRequest kind) {
  switch (kind) {
    case badRequest::plain400:
      return plain400Reply;
    case badRequest::missingHost:
      return missingHostReply;
    case badRequest::malformedHost:
      return malformedHostReply;
    case badRequest::invalidHeaderName:
      return invalidHeaderNameReply;
    case badRequest::invalidHeaderValue:
      return invalidHeaderValueReply;
    case badRequest::tooLarge:
      return tooLargeReply;
    case badRequest::versionNotSupported:
      return versionNotSupportedReply;
    case badRequest::unsupportedTransferEncoding:
      return unsupportedTransferEncodingReply;
    case badRequest::none:
    case badRequest::expectationFailed:
      return {};
  }
  return {};
}

}  // namespace linkgauge::http::detail
