#pragma once
// The backend that serves each backend method through the backends its dispatch rule names: it
// builds every backend of the rules from its settings file "<backend configuration
// directory>/<name>.conf" (module "File" or "JSONRPC"), offers one operation per routed method
// with the method's own signature, calls the method's backends in order and merges their results
// (lists appended, maps overlaid, otherwise the last present result).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "legacy/backend/backend.hpp"
#include "legacy/backend/backend_config.hpp"

namespace kelm::types {
class Pattern;
}

namespace kelm::legacy::backend {

class BackendDispatcher : public Backend {
 public:
  // Options, names compared in lower case: dispatchConfig (a list of [pattern, [backend, ...]]),
  // dispatchConfigFile, dispatchIgnoreModules, backendConfigDir. Every option also goes to the
  // base backend and, laid over its settings, to every backend it builds. The context of the
  // backends is `links.context`, or the dispatcher. BackendConfigurationError for a dispatcher
  // that cannot be built; errors of a backend's constructor pass out unchanged.
  explicit BackendDispatcher(const types::Map& options, BackendLinks links = {});
  ~BackendDispatcher() override;

  const OperationTable& operations() const override;
  static const OperationTable& dispatcher_operations();
  std::string_view class_name() const override { return "BackendDispatcher"; }

  objects::ObjectValue call(std::string_view name, types::List positional = {}, types::Map keywords = {}) override;
  const Operation* find_operation(std::string_view name) const override;
  std::vector<const Operation*> offered_operations() const override;

  void backend_setOptions(const types::Value& options) override;
  types::Map backend_getOptions() override;
  void backend_exit() override;

  const DispatchConfig& dispatcher_getConfig() const { return config_; }
  std::vector<std::string> dispatcher_getBackendNames() const;
  // True when a JSON-RPC backend is loaded: the dispatcher then offers the operations of the
  // extended config-data backend (as far as the remote interface has them) instead of the remote
  // backend's own, so it needs no extended backend around it.
  bool offers_extended_operations() const { return extended_operations_; }
  // The backends a routed method goes to, in order; empty for a method without operation.
  std::vector<std::string> routes_of(std::string_view method) const;

  // "<BackendDispatcher(dispatchConfigFile='<file>')>" and the like.
  std::string text() const override;

 private:
  struct Route {
    Operation operation;
    std::vector<std::pair<std::string, Backend*>> backends;
  };
  void load_backends(const types::Map& options);
  void create_operations();
  objects::ObjectValue dispatch(const Route& route, const types::Map& keywords);

  std::optional<std::string> config_file_;
  DispatchConfig config_;
  std::vector<std::shared_ptr<const types::Pattern>> patterns_;
  std::vector<std::string> ignore_modules_;
  std::string config_dir_;
  Backend* backend_context_ = nullptr;
  std::vector<std::pair<std::string, std::unique_ptr<Backend>>> backends_;
  std::map<std::string, Route, std::less<>> routes_;
  bool extended_operations_ = false;
};

// The first backend dispatcher on the chain that starts at `backend` and follows each extended
// backend to the backend it wraps; nullptr when the chain ends without one.
BackendDispatcher* _get_backend_dispatcher(Backend& backend);

// The merge of the results of one dispatched call: lists appended, maps overlaid, otherwise a
// present result replaces the merged one and an absent (null) one leaves it.
objects::ObjectValue merge_results(objects::ObjectValue merged, objects::ObjectValue next);

}  // namespace kelm::legacy::backend
