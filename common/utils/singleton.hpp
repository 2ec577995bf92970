#pragma once
// Single-instance classes: `Singleton<T>::instance(args...)` constructs T with the arguments the
// first time it is called for T and returns that same instance on every later call, ignoring
// the arguments. Instances are kept per exact class (a subclass has one of its own) in one
// process-wide registry and live as long as the process; they are never destroyed, so they may
// be used during the process's own shutdown. A class that must not be made otherwise keeps its
// constructors private and befriends Singleton<T>.
//
// Safe from any thread: the first construction is guarded, and a constructor may itself ask for
// other single instances.

#include <atomic>
#include <typeindex>
#include <utility>

namespace kelm::utils {

namespace detail {
// The registry: the instance of a class, or null. `create` runs under the registry's lock when
// there is none yet, and its result is entered.
void* singleton_instance(std::type_index type, void* (*create)(void*), void* context);
}  // namespace detail

template <typename T>
class Singleton {
 public:
  template <typename... Args>
  static T& instance(Args&&... args) {
    static std::atomic<T*> known{nullptr};
    if (T* found = known.load(std::memory_order_acquire)) return *found;
    auto construct = [&]() -> void* { return new T(std::forward<Args>(args)...); };
    using Construct = decltype(construct);
    void* raw = detail::singleton_instance(
        typeid(T), [](void* context) -> void* { return (*static_cast<Construct*>(context))(); }, &construct);
    T* instance = static_cast<T*>(raw);
    known.store(instance, std::memory_order_release);
    return *instance;
  }
};

}  // namespace kelm::utils
