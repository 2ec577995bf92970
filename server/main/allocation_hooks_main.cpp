// The daemon executable's allocation hooks (a *_main file, so that only the executable links them,
// not the libraries and their tests), which report each block to the allocation tracer
// (common/utils/allocation_trace.hpp) with the address of the calling code.
//
// Under AddressSanitizer the sanitizer's own operator new and delete stay in place: replacing them
// would hide every new/delete and malloc/delete mismatch from it. There the sanitizer's allocation
// hooks report the blocks instead, with the caller taken from the stack it records per block.
#include <cstdlib>
#include <new>

#include "common/utils/allocation_trace.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOZARERID_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VOZARERID_ADDRESS_SANITIZER 1
#endif

#ifdef VOZARERID_ADDRESS_SANITIZER

#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>

namespace {

void on_allocated(const volatile void* block, std::size_t size) {
  if (!kelm::utils::allocation_trace::running()) return;
  // Frame 0 is the allocation function itself, frame 1 the code that called it.
  void* frames[2] = {};
  int thread = 0;
  const std::size_t depth = __asan_get_alloc_stack(const_cast<void*>(block), frames, 2, &thread);
  kelm::utils::allocation_trace::allocated(const_cast<void*>(block), size, depth > 1 ? frames[1] : frames[0]);
}

void on_freed(const volatile void* block) { kelm::utils::allocation_trace::freed(const_cast<void*>(block)); }

[[maybe_unused]] const int kHooksInstalled = __sanitizer_install_malloc_and_free_hooks(on_allocated, on_freed);

}  // namespace

#else

// Plain malloc and free. The non-throwing forms are here too, since their blocks go to the plain
// delete; the aligned forms stay the library's (aligned_alloc and free, with their own delete).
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

#endif
