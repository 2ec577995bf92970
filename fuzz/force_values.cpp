// JSON-RPC parameters from outside: a decoded JSON value goes through every value-forcing
// function (and forcing to a management object class). Each either gives its normal form or
// refuses the value with its own error; a text normal form, forced again, stays as it is.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/objects/force_object.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/force.hpp"
#include "common/types/json.hpp"

namespace types = kelm::types;
using types::Value;

namespace {

// Pairs a label with a closure that hides the forcing function's own result type. That lets
// functions returning texts, numbers, lists or objects sit in one vector and be called by one
// loop.
struct Force {
  // Borrowed, not copied, so it must outlive the table; the string literals passed in forces() do.
  const char* name;
  // Reports nothing by return value: a refusal leaves as an exception, and a broken normal form
  // ends the process.
  std::function<void(const Value&)> run;
};

// A function whose text result is its own normal form.
template <typename F>
Force text(const char* name, F f) {
  // Both captures are copies because the closure is kept in a static table long after this call
  // has returned; references to the parameters would dangle.
  return {name, [name, f](const Value& value) {
            // Stays outside the try below: an exception here is an ordinary refusal of the input
            // and must reach the loop in the entry point.
            const std::string once = f(value);
            std::string twice;
            try {
              // The result goes back in as a fresh Value. A function that turns "AB" into "ab"
              // must now turn "ab" into "ab"; an exception at this point means it rejects what it
              // just produced, so it aborts instead of counting as a refusal.
              twice = f(Value(once));
            } catch (const std::exception& error) {
              std::fprintf(stderr, "%s refuses its own result '%s': %s\n", name, once.c_str(), error.what());
              std::abort();
            }
            // A mismatch aborts rather than throws, so the catch clauses around run cannot swallow
            // it.
            if (twice != once) {
              // The comparison covers the whole strings, but %s stops at the first NUL, so two
              // texts that differ only after one print alike.
              std::fprintf(stderr, "%s: '%s' forced again gives '%s'\n", name, once.c_str(), twice.c_str());
              std::abort();
            }
          }};
}

// Wraps a function whose result is not checked. The result is dropped, so only a crash, a
// sanitizer report or an unexpected exception type counts as a finding.
template <typename F>
Force other(const char* name, F f) {
  return {name, [f](const Value& value) { (void)f(value); }};
}

// Built on the first call and reused for later inputs, since the fuzzer runs the entry point many
// times in one process. A new forcing function belongs under text() only if its result converts to
// a string and forcing it again must change nothing; otherwise it goes under other().
const std::vector<Force>& forces() {
  using namespace kelm::types;
  static const std::vector<Force> all = {
      other("forceList", forceList),
      text("forceString", forceString),
      text("forceStringLower", forceStringLower),
      text("forceStringUpper", forceStringUpper),
      text("forceFilename", forceFilename),
      text("forceActionProgress", forceActionProgress),
      other("forceBool", forceBool),
      other("forceInt", forceInt),
      other("forceUnsignedInt", forceUnsignedInt),
      other("forceOct", forceOct),
      other("forceFloat", forceFloat),
      other("forceDict", forceDict),
      other("forceTime", forceTime),
      other("forceUUID", forceUUID),
      text("forceUUIDString", forceUUIDString),
      other("forceUniqueList", forceUniqueList),
      text("forceKelmTimestamp", forceKelmTimestamp),
      text("forceFqdn", forceFqdn),
      text("forceHostname", forceHostname),
      text("forceDomain", forceDomain),
      text("forceHardwareAddress", forceHardwareAddress),
      text("forceIPAddress", forceIPAddress),
      text("forceHostAddress", forceHostAddress),
      text("forceNetmask", forceNetmask),
      text("forceNetworkAddress", forceNetworkAddress),
      text("forceUrl", forceUrl),
      text("forceKelmHostKey", forceKelmHostKey),
      text("forceUsername", forceUsername),
      text("forceEmailAddress", forceEmailAddress),
      text("forceObjectId", forceObjectId),
      text("forceProductId", forceProductId),
      text("forceGroupId", forceGroupId),
      text("forceProductVersion", forceProductVersion),
      text("forcePackageVersion", forcePackageVersion),
      text("forcePackageCustomName", forcePackageCustomName),
      text("forceProductPropertyId", forceProductPropertyId),
      text("forceConfigId", forceConfigId),
      text("forceLicenseContractId", forceLicenseContractId),
      text("forceSoftwareLicenseId", forceSoftwareLicenseId),
      text("forceLicensePoolId", forceLicensePoolId),
      text("forceProductType", forceProductType),
      text("forceProductPropertyType", forceProductPropertyType),
      text("forceGroupType", forceGroupType),
      other("forceProductPriority", forceProductPriority),
      text("forceProductTargetConfiguration", forceProductTargetConfiguration),
      text("forceInstallationStatus", forceInstallationStatus),
      other("forceActionRequest", forceActionRequest),
      other("forceActionResult", forceActionResult),
      other("forceRequirementType", forceRequirementType),
      other("forceAuditState", forceAuditState),
      text("forceLanguageCode", forceLanguageCode),
      text("forceArchitecture", forceArchitecture),
      text("forceHardwareVendorId", forceHardwareVendorId),
      text("forceHardwareDeviceId", forceHardwareDeviceId),
      other("forceStringList", forceStringList),
      other("forceUnicodeLowerList", forceUnicodeLowerList),
      other("forceDictList", forceDictList),
      other("forceBoolList", forceBoolList),
      other("forceIntList", forceIntList),
      other("forceHostIdList", forceHostIdList),
      other("forceProductVersionList", forceProductVersionList),
      other("forcePackageVersionList", forcePackageVersionList),
      other("forceProductIdList", forceProductIdList),
      other("forceActionRequestList", forceActionRequestList),
      other("forceGroupTypeList", forceGroupTypeList),
      other("forceGroupIdList", forceGroupIdList),
      other("forceObjectIdList", forceObjectIdList),
      other("forceLicenseContractIdList", forceLicenseContractIdList),
      other("forceSoftwareLicenseIdList", forceSoftwareLicenseIdList),
      other("forceLicensePoolIdList", forceLicensePoolIdList),
      other("forceLanguageCodeList", forceLanguageCodeList),
      other("forceArchitectureList", forceArchitectureList),
      // Any class: a map's "type" picks the class whose fields it is built from.
      other("forceObjectClass",
            [](const Value& value) {
              // The lambda fixes the second argument, giving this function the one-argument shape
              // that other() calls.
              return kelm::objects::forceObjectClass(value, kelm::objects::get_object_type("BaseObject"));
            }),
      other("forceObjectClassList",
            [](const Value& value) {
              return kelm::objects::forceObjectClassList(value, kelm::objects::get_object_type("BaseObject"));
            }),
  };
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value value;
  try {
    // The view borrows the fuzzer's buffer, which has no terminating NUL, so the length must
    // travel with the pointer.
    value = kelm::types::json_decode(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const kelm::exceptions::JsonDecodeError&) {
    // Input that is not JSON has no value to force; any other exception from the decoder escapes
    // and is a finding.
    return 0;
  }
  for (const Force& force : forces()) {
    // The try sits inside the loop so that a refusal ends only one function's turn. Around the
    // loop, the first function to refuse a value would keep it from all the later ones.
    try {
      force.run(value);
    } catch (const kelm::exceptions::ValueError&) {
    } catch (const kelm::exceptions::TypeError&) {
    }
  }
  return 0;
}
