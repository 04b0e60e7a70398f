// Memory for a handler that is posted again and again, at most one at a time (a flush
// posted behind the loop's queue, once per burst): the operation Asio makes for it lives
// in a few bytes kept for the purpose, so posting it never allocates, whatever else the
// loop's recycled memory is busy with. A second one while the first is queued, or one
// too large, takes ordinary memory.
#pragma once

#include <boost/asio/bind_allocator.hpp>
#include <cstddef>
#include <new>

namespace parlox {

class HandlerMemory {
 public:
  HandlerMemory() = default;
  HandlerMemory(const HandlerMemory&) = delete;
  HandlerMemory& operator=(const HandlerMemory&) = delete;

  void* allocate(std::size_t size) {
    if (!in_use_ && size <= sizeof storage_) {
      in_use_ = true;
      return &storage_;
    }
    return ::operator new(size);
  }
  void deallocate(void* pointer) {
    if (pointer == &storage_) {
      in_use_ = false;
      return;
    }
    ::operator delete(pointer);
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[256];
  bool in_use_ = false;
};

template <class T>
class HandlerAllocator {
 public:
  using value_type = T;

  explicit HandlerAllocator(HandlerMemory& memory) : memory_(&memory) {}
  template <class U>
  HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory_(other.memory_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(memory_->allocate(sizeof(T) * n)); }
  void deallocate(T* pointer, std::size_t) { memory_->deallocate(pointer); }

  template <class U>
  friend bool operator==(const HandlerAllocator& a, const HandlerAllocator<U>& b) noexcept {
    return a.memory_ == b.memory_;
  }

 private:
  template <class>
  friend class HandlerAllocator;
  HandlerMemory* memory_;
};

// `handler`, its operation kept in `memory`, which must outlive it.
template <class Handler>
auto in_memory(HandlerMemory& memory, Handler handler) {
  return boost::asio::bind_allocator(HandlerAllocator<int>(memory), std::move(handler));
}

}  // namespace parlox
