#pragma once

#include <cstddef>
#include <new>

namespace linkgauge::http::detail {

// Coroutine frames recycled per thread, by size class: a request's coroutines are made and ended on one loop,
// so after the first requests they cost no call to the allocator. Frames larger than the biggest class, and
// every frame in a build with AddressSanitizer (so that it still sees each frame's life), come from the heap.
class framePool {
 public:
  static void* take(std::size_t size) {
    std::size_t c = classOf(size);
    if (c < classes) {
      freeFrame*& head = lists()[c];
      if (head) {
        freeFrame* f = head;
        head = f->next;
        --counts()[c];
        return f;
      }
      return ::operator new(classBytes(c));
    }
    return ::operator new(size);
  }

  static void give(void* frame, std::size_t size) noexcept {
    std::size_t c = classOf(size);
    if (c < classes && counts()[c] < keptIn(c)) {
      auto* f = static_cast<freeFrame*>(frame);
      f->next = lists()[c];
      lists()[c] = f;
      ++counts()[c];
      return;
    }
    ::operator delete(frame);
  }

 private:
  struct freeFrame {
    freeFrame* next;
  };
  static constexpr std::size_t granule = 64;
  static constexpr std::size_t classes = 128;  // frames up to 8 KiB (a request's own frame holds its reply head)
  // Free frames kept per class: up to 512, and no more than about 512 KiB of them.
  static constexpr std::size_t keptBytesPerClass = 512 * 1024;
  static constexpr std::size_t keptIn(std::size_t c) {
    const std::size_t byBytes = keptBytesPerClass / classBytes(c == 0 ? 1 : c);
    return byBytes < 512 ? byBytes : 512;
  }

#if defined(__SANITIZE_ADDRESS__)
  static constexpr std::size_t classOf(std::size_t) { return classes; }
#else
  static constexpr std::size_t classOf(std::size_t size) { return (size + granule - 1) / granule; }
#endif
  static constexpr std::size_t classBytes(std::size_t c) { return c * granule; }

  // A list's frames go back to the heap when the thread ends.
  struct freeLists {
    freeFrame* heads[classes] = {};
    std::size_t counts[classes] = {};
    ~freeLists() {
      for (freeFrame* h : heads) {
        while (h) {
          freeFrame* next = h->next;
          ::operator delete(h);
          h = next;
        }
      }
    }
  };
  static freeLists& perThread() {
    thread_local freeLists l;
    return l;
  }
  static freeFrame** lists() { return perThread().heads; }
  static std::size_t* counts() { return perThread().counts; }
};

}  // namespace linkgauge::http::detail
