#pragma once
// The errors of the ordering engine's lookups. The on-depot error derives from the other, so one
// handler takes both.

#include "common/exceptions/errors.hpp"

namespace vozarerid::backend::ordering {

using kelm::exceptions::KelmError;

// "Product '<id>' (version: <productVersion>-<packageVersion>) not found"
KELM_DECLARE_ERROR(KelmProductNotAvailableError, KelmError, "Product not available on depot");
// "Product '<id>' (version: <productVersion>-<packageVersion>) not found on depot <depotId>"
KELM_DECLARE_ERROR(KelmProductNotAvailableOnDepotError, KelmProductNotAvailableError, "Product not available on depot");

}  // namespace vozarerid::backend::ordering
