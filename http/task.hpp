#pragma once

#include <asio/awaitable.hpp>

namespace linkgauge::http {

// The coroutine type of handlers and of the layer's own I/O: code outside the layer names only this.
template <class T = void>
using task = asio::awaitable<T>;

}  // namespace linkgauge::http
