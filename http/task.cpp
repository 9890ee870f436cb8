/*
 * Takes coroutine frames from framePool and gives each back with the size it was allocated with.
 */
#include "http/task.hpp"

#include "http/detail/frame_pool.hpp"

namespace linkgauge::http::detail {

void* promiseBase::operator new(std::size_t size) { return framePool::take(size); }

void promiseBase::operator delete(void* frame, std::size_t size) noexcept { framePool::give(frame, size); }

}  // namespace linkgauge::http::detail
