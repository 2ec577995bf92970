// The daemon executable's operator new and delete (a *_main file, so that only the executable
// links them, not the libraries and their tests): plain malloc and free that report each block to
// the allocation tracer (common/utils/allocation_trace.hpp) with the address of the calling code.
// The non-throwing forms are here too, since their blocks go to the plain delete; the aligned
// forms stay the library's (aligned_alloc and free, with their own delete).
#include <cstdlib>
#include <new>

#include "common/utils/allocation_trace.hpp"

namespace {

void* allocate(std::size_t size, const void* caller) {
  void* block = std::malloc(size == 0 ? 1 : size);
  while (block == nullptr) {
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
    block = std::malloc(size == 0 ? 1 : size);
  }
  kelm::utils::allocation_trace::allocated(block, size, caller);
  return block;
}

void release(void* block) noexcept {
  kelm::utils::allocation_trace::freed(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, __builtin_return_address(0)); }
void* operator new[](std::size_t size) { return allocate(size, __builtin_return_address(0)); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, __builtin_return_address(0));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, __builtin_return_address(0));
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
