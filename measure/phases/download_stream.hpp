#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "measure/phases/load_stream.hpp"
#include "measure/phases/phase_end.hpp"
#include "measure/target.hpp"
#include "measure/transport/small_request.hpp"

namespace linkgauge::measure {

// Largest read of a download stream into its one buffer; the socket hands over what it has, up to this.
inline constexpr std::size_t downloadReadBytes = 1u << 20;

// GET /download on a connection of its own: one recv per buffer-full into one buffer made once, the chunk
// framing counted off in place. Ends well with the body or at the phase's end (the rest is not wanted); fails when
// the connection does, the reply is not the download, or no byte comes for stallLimit. The failure names the URL.
class downloadStream final : public loadStream {
 public:
  downloadStream(std::shared_ptr<const serviceTarget> target, std::shared_ptr<const serviceAccess> access,
                 std::string cookie, std::shared_ptr<const phaseEnd> end)
      : loadStream(counting::received),
        target_(std::move(target)),
        access_(std::move(access)),
        cookie_(std::move(cookie)),
        end_(std::move(end)) {}

  // Body bytes, the framing removed; read after ended().
  std::uint64_t bodyBytes() const { return bodyBytes_; }

 private:
  runtime::task<std::string> transfer() override;

  std::shared_ptr<const serviceTarget> target_;
  std::shared_ptr<const serviceAccess> access_;
  std::string cookie_;
  std::shared_ptr<const phaseEnd> end_;
  std::uint64_t bodyBytes_ = 0;
};

}  // namespace linkgauge::measure
