#include "common/utils/singleton.hpp"

#include <mutex>
#include <unordered_map>

namespace kelm::utils::detail {
namespace {

struct Registry {
  // Recursive, so that a constructor may ask for another single instance.
  std::recursive_mutex mutex;
  std::unordered_map<std::type_index, void*> instances;
};

Registry& registry() {
  // Never destroyed: instances must outlive every static object that might still use them.
  static Registry* const the_registry = new Registry;
  return *the_registry;
}

}  // namespace

void* singleton_instance(std::type_index type, void* (*create)(void*), void* context) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.instances.find(type); it != r.instances.end()) return it->second;
  void* instance = create(context);
  r.instances.emplace(type, instance);
  return instance;
}

}  // namespace kelm::utils::detail
