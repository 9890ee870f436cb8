#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "measure/phases/load_stream.hpp"
#include "measure/phases/phase_end.hpp"
#include "measure/phases/upload_pace.hpp"
#include "measure/target.hpp"
#include "measure/transport/small_request.hpp"

namespace linkgauge::measure {

// Uploads until the phase's end: chunked POST /upload bodies of zeros, each ended at the per-request cap or at
// the end, one request after the other on the same connection (a new one when the service closes it); each count
// the service answers must equal what was sent. Its progress is what the service's TCP acknowledged, so what still
// sits in our send buffer is not counted as moved. Chunks and what the kernel may hold unsent follow the stream's
// pace, so that the body ends soon after the phase does, however slow the link.
class uploadStream final : public loadStream {
 public:
  // After the window, the last reply must come within this.
  static constexpr std::chrono::seconds replyMargin{10};

  uploadStream(std::shared_ptr<const serviceTarget> target, std::shared_ptr<const serviceAccess> access,
               std::string cookie, std::chrono::steady_clock::time_point phaseStart,
               std::shared_ptr<const phaseEnd> end, std::uint64_t bytesPerRequest)
      : loadStream(counting::acknowledged),
        target_(std::move(target)),
        access_(std::move(access)),
        cookie_(std::move(cookie)),
        phaseStart_(phaseStart),
        end_(std::move(end)),
        bytesPerRequest_(bytesPerRequest) {}

  // Read after ended().
  std::uint64_t sent() const { return sent_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t requests() const { return requests_; }
  double lastReplySec() const { return lastReplySec_; }

 private:
  runtime::task<std::string> transfer() override;
  // One request on `s`: its body until the cap or the phase's end, then the service's count checked.
  runtime::task<std::string> oneRequest(runtime::tcpStream& s, bool& closes);
  // Sends `pieces`, with the count of what the kernel was handed kept for the sampling clock; returns how many of
  // them went whole. With `groupOf` > 0 the pieces come in groups of that many (a body chunk's size line, data
  // and end), and once the phase ends only the group in progress is finished. With `body`, the stream is moving
  // once the kernel took any of them.
  runtime::task<std::size_t> sendCounted(runtime::tcpStream& s, std::span<iovec> pieces, std::error_code& ec,
                                         std::chrono::steady_clock::time_point deadline, bool body,
                                         std::size_t groupOf = 0);
  // The pace from the kernel's count of `s`, and the unsent bytes it allows set on the connection.
  void followPace(runtime::tcpStream& s);

  std::shared_ptr<const serviceTarget> target_;
  std::shared_ptr<const serviceAccess> access_;
  std::string cookie_;
  std::chrono::steady_clock::time_point phaseStart_;
  std::shared_ptr<const phaseEnd> end_;
  std::uint64_t bytesPerRequest_;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t requests_ = 0;
  double lastReplySec_ = 0;
  std::unique_ptr<char[]> replyBuffer_;  // each reply is read into it, made at the first
  uploadPace pace_;
  std::size_t unsentMost_ = 0;  // the connection's own TCP_NOTSENT_LOWAT, and the one set now
  std::size_t unsentSet_ = 0;
};

}  // namespace linkgauge::measure
