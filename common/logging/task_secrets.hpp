#pragma once
// Secrets that belong to one task rather than to the process: the credentials a client sent
// with the request being served. They follow the task like its log context (context.hpp), every
// log record takes the task's set along (record.hpp), and the masking formatters mask them in
// that record only, so the process-wide register holds the daemon's own secrets and no more,
// however many clients have ever called.

#include <memory>
#include <string>
#include <vector>

namespace kelm::logging {

// Plain and percent-encoded forms without duplicates; null means none. Never changed in place.
using TaskSecrets = std::shared_ptr<const std::vector<std::string>>;

}  // namespace kelm::logging
