#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace linkgauge::http::detail {

// The read buffer of a connection's busy spell: it lives in the frame that serves the requests that are ready and
// goes back when that frame ends, so that thousands of idle keep-alive connections hold no buffer memory;
// standard-size buffers are recycled per thread. Bytes below the floor belong to the request head being served and
// are never moved or overwritten.
class readBuffer {
 public:
  static constexpr std::size_t standardSize = 16 * 1024;

  readBuffer() = default;
  readBuffer(const readBuffer&) = delete;
  readBuffer& operator=(const readBuffer&) = delete;
  ~readBuffer() { drop(); }

  bool hasData() const { return begin_ < end_; }
  std::string_view unread() const { return {data_ + begin_, end_ - begin_}; }
  std::size_t unreadOffset() const { return begin_; }
  void consume(std::size_t n) { begin_ += n; }
  char* at(std::size_t offset) const { return data_ + offset; }

  // Space after the unread bytes; acquires a buffer first when the connection holds none.
  std::span<char> space() {
    acquire();
    return {data_ + end_, capacity_ - end_};
  }
  void commit(std::size_t n) { end_ += n; }
  std::size_t capacity() const { return capacity_; }

  void setFloor(std::size_t f) { floor_ = f; }

  // Moves the unread bytes down to the floor so that space() is as large as it can be.
  void compact() {
    if (begin_ == floor_) return;
    std::memmove(data_ + floor_, data_ + begin_, end_ - begin_);
    end_ = floor_ + (end_ - begin_);
    begin_ = floor_;
  }

  // Makes room for at least `want` bytes after the floor; moves the whole buffer, so views into it die.
  void reserve(std::size_t want) {
    acquire();
    if (capacity_ - floor_ >= want) return;
    std::size_t cap = floor_ + want;
    std::unique_ptr<char[]> bigger(new char[cap]);
    std::memcpy(bigger.get(), data_, end_);
    std::size_t begin = begin_, end = end_, floor = floor_;
    drop();
    data_ = bigger.release();
    capacity_ = cap;
    begin_ = begin;
    end_ = end;
    floor_ = floor;
  }

 private:
  static constexpr std::size_t pooledBuffersPerThread = 16;
  // Plain data, so that a busy spell reaches the thread's free buffers without a guard; they go back to the heap
  // when the thread ends, through `release`, which the first buffer from the heap sets up.
  struct freeBuffers {
    char* buffers[pooledBuffersPerThread];
    std::size_t count;
  };
  static inline constinit thread_local freeBuffers pool{};
  struct release {
    ~release() {
      while (pool.count > 0) delete[] pool.buffers[--pool.count];
    }
  };
  static char* fresh() {
    thread_local release atThreadEnd;
    (void)atThreadEnd;
    return new char[standardSize];
  }

  void acquire() {
    if (data_) return;
    data_ = pool.count > 0 ? pool.buffers[--pool.count] : fresh();
    capacity_ = standardSize;
    begin_ = end_ = floor_ = 0;
  }

  void drop() {
    if (!data_) return;
    if (capacity_ == standardSize && pool.count < pooledBuffersPerThread) {
      pool.buffers[pool.count++] = data_;
    } else {
      delete[] data_;
    }
    data_ = nullptr;
    capacity_ = begin_ = end_ = floor_ = 0;
  }

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t floor_ = 0;
};

}  // namespace linkgauge::http::detail
