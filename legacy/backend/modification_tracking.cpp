/*
 * Forwards operations to the wrapped backend and, once a tracked one has succeeded, tells the
 * registered listeners. _executeMethod recognises the tracked actions by name, keeps the event
 * value, makes the forwarded call and then hands fire one lambda per event. The listeners are
 * plain pointers in listeners_, so a listener has to be removed before it is destroyed if
 * operations may still follow.
 */
#include "legacy/backend/modification_tracking.hpp"

#include <algorithm>
#include <exception>

#include "legacy/util/errors.hpp"

namespace kelm::legacy::backend {

ModificationTrackingBackend::ModificationTrackingBackend(Backend& backend, const types::Value& overwrite,
                                                         const types::Map& options, BackendLinks links)
    : ExtendedBackend(backend, overwrite, options, std::move(links)) {
  _createInstanceMethods();
}

void ModificationTrackingBackend::addBackendChangeListener(BackendModificationListener& listener) {
  if (std::find(listeners_.begin(), listeners_.end(), &listener) == listeners_.end()) listeners_.push_back(&listener);
}

void ModificationTrackingBackend::removeBackendChangeListener(BackendModificationListener& listener) {
  // Compares addresses, so removing a listener that was not added leaves the list as it is.
  std::erase(listeners_, &listener);
}

template <class Handler>
void ModificationTrackingBackend::fire(const char* event, Handler handler) {
  for (BackendModificationListener* listener : listeners_) {
    // The try sits inside the loop: a listener that throws loses only this one event, and those
    // after it are still called.
    try {
      handler(*listener);
    } catch (const std::exception& error) {
      util::general_logger().error("Failed to fire event {} on listener: {}", event, error.what());
    }
  }
}

objects::ObjectValue ModificationTrackingBackend::_executeMethod(const std::string& name, types::Map keywords) {
  util::general_logger().debug("ModificationTrackingBackend {}: executing {} on backend {}", text(), name,
                               wrapped().text());
  // The event value is the first argument; the forwarded call consumes the map, so it is kept
  // first for the three tracked actions only.
  const std::size_t underscore = name.find('_');
  // Only the first underscore splits the name: "host_insertObject" gives "insertObject", and a
  // name without one gives an empty action, which is not tracked.
  const std::string_view action =
      underscore == std::string::npos ? std::string_view() : std::string_view(name).substr(underscore + 1);
  const bool tracked = action == "insertObject" || action == "updateObject" || action == "deleteObjects";
  types::Value value;
  if (tracked && !keywords.empty()) value = keywords.entries().front().second;

  // An exception from here leaves the method before any event is fired.
  objects::ObjectValue result = wrapped().call(name, {}, std::move(keywords));
  if (!tracked) return result;

  if (action == "insertObject") {
    fire("objectInserted", [&](BackendModificationListener& l) { l.objectInserted(*this, value); });
  } else if (action == "updateObject") {
    fire("objectUpdated", [&](BackendModificationListener& l) { l.objectUpdated(*this, value); });
  } else {
    fire("objectsDeleted", [&](BackendModificationListener& l) { l.objectsDeleted(*this, value); });
  }
  fire("backendModified", [&](BackendModificationListener& l) { l.backendModified(*this); });
  return result;
}

}  // namespace kelm::legacy::backend
