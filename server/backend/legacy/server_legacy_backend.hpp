#pragma once
// The server's backend as a legacy backend, for the legacy classes that wrap a backend (the
// extended backends of legacy/backend). Its operations are the server's exposed methods,
// deprecated ones included, each described by its method spec and run by name with named
// arguments through the method registry in the internal call context, on the calling thread:
// never use it on an event-loop thread. Internal rows and names beginning with "_" are not
// reachable through it.

#include <string_view>

#include "legacy/backend/backend.hpp"

namespace vozarerid::backend::rpc {
class BackendProtocol;
}  // namespace vozarerid::backend::rpc

namespace vozarerid::backend::legacy {

class ServerLegacyBackend : public kelm::legacy::backend::Backend {
 public:
  // `backend` is not owned and must outlive this object; its registry is read once, here.
  explicit ServerLegacyBackend(rpc::BackendProtocol& backend, const kelm::types::Map& options = {});

  const kelm::legacy::backend::OperationTable& operations() const override { return operations_; }
  std::string_view class_name() const override { return "ServerBackend"; }

 private:
  kelm::legacy::backend::OperationTable operations_;
};

}  // namespace vozarerid::backend::legacy
