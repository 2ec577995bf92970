#pragma once
// An extended backend that tells registered listeners about the objects written or deleted
// through it: after a successful `<class>_insertObject`, `<class>_updateObject` or
// `<class>_deleteObjects` each listener hears of the object (or objects) as the caller passed
// them, then that the backend changed. Every other forwarded operation runs unobserved.

#include <vector>

#include "legacy/backend/extended_backend.hpp"

namespace kelm::legacy::backend {

class ModificationTrackingBackend;

// The handlers do nothing unless overridden.
class BackendModificationListener {
 public:
  virtual ~BackendModificationListener() = default;
  virtual void objectInserted(ModificationTrackingBackend& /*backend*/, const types::Value& /*obj*/) {}
  virtual void objectUpdated(ModificationTrackingBackend& /*backend*/, const types::Value& /*obj*/) {}
  virtual void objectsDeleted(ModificationTrackingBackend& /*backend*/, const types::Value& /*objs*/) {}
  virtual void backendModified(ModificationTrackingBackend& /*backend*/) {}
};

class ModificationTrackingBackend : public ExtendedBackend {
 public:
  // `backend` is not owned and must outlive this object.
  explicit ModificationTrackingBackend(Backend& backend, const types::Value& overwrite = true,
                                       const types::Map& options = {}, BackendLinks links = {});

  std::string_view class_name() const override { return "ModificationTrackingBackend"; }

  // Listeners are not owned; each is held once and called in registration order.
  void addBackendChangeListener(BackendModificationListener& listener);
  void removeBackendChangeListener(BackendModificationListener& listener);

 protected:
  objects::ObjectValue _executeMethod(const std::string& name, types::Map keywords) override;

 private:
  template <class Handler>
  void fire(const char* event, Handler handler);

  std::vector<BackendModificationListener*> listeners_;
};

}  // namespace kelm::legacy::backend
