#pragma once
// The errors of the older library: the system's error hierarchy under the names the older code
// uses, and the few kinds it adds. Also its one logger.

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/errors.hpp"

namespace kelm::legacy::util {

// The logger every part of the older library writes to.
inline logging::KELMLogger& general_logger() { return logging::get_logger("kelm.general"); }

// A file operation that failed for a reason of its own (a lock not obtained, a file not open);
// failures the operating system reports are raised as std::filesystem::filesystem_error.
class IOError : public kelm::system::SystemError {
 public:
  using kelm::system::SystemError::SystemError;
};

// Encryption failures; callers that catch value errors catch these too.
class CryptoError : public exceptions::ValueError {
 public:
  using exceptions::ValueError::ValueError;
};

class BlowfishError : public CryptoError {
 public:
  using CryptoError::CryptoError;
};

// A program that is not on the search path.
class CommandNotFoundException : public kelm::system::SystemError {
 public:
  using kelm::system::SystemError::SystemError;
};

using exceptions::BackendBadValueError;
using exceptions::BackendConfigurationError;
using exceptions::BackendError;
using exceptions::BackendIOError;
using exceptions::BackendMissingDataError;
using exceptions::BackendReferentialIntegrityError;
using exceptions::BackendTemporaryError;
using exceptions::BackendUnableToConnectError;
using exceptions::BackendUnaccomplishableError;
using exceptions::CanceledException;
using exceptions::KelmBackupBackendNotFound;
using exceptions::KelmBackupFileError;
using exceptions::KelmBackupFileNotFound;
using exceptions::KelmBadRpcError;
using exceptions::KelmError;
using exceptions::KelmProductOrderingError;
using exceptions::KelmRpcError;
using exceptions::KelmServiceAuthenticationError;
using exceptions::KelmServiceClientCertificateError;
using exceptions::KelmServiceConnectionError;
using exceptions::KelmServiceConnectionRefusedError;
using exceptions::KelmServiceError;
using exceptions::KelmServicePermissionError;
using exceptions::KelmServiceTimeoutError;
using exceptions::KelmServiceUnavailableError;
using exceptions::KelmServiceVerificationError;
using exceptions::LicenseConfigurationError;
using exceptions::LicenseMissingError;
using exceptions::RepositoryError;
using exceptions::TypeError;
using exceptions::ValueError;
using BackendAuthenticationError = exceptions::BackendAuthenticationError;
using BackendPermissionDeniedError = exceptions::BackendPermissionDeniedError;

}  // namespace kelm::legacy::util
