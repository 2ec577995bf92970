#pragma once
// The hardware inventory classes AuditHardware and AuditHardwareOnHost have no fixed schema: the
// names and types of their attributes come, per hardware class, from the hardware-audit
// configuration. Each of the two classes holds its attribute map (`hardware_attributes`) as one
// immutable snapshot that `setHardwareConfig` replaces as a whole; a constructor running at the
// same time sees either the old or the new map. Objects keep the attributes they got when built.
//
// Idents: AuditHardware is `hardwareClass` followed by the configured device attributes of its
// class sorted by code point; AuditHardwareOnHost is `hostId`, `hardwareClass`, then all
// configured attributes of its class sorted the same way. A class without configuration gives
// only the fixed names.

#include "common/objects/base_object.hpp"
#include "common/objects/object_class.hpp"
#include "common/types/value.hpp"

namespace kelm::objects {

// Builds the attribute map of `cls` (AuditHardware: the values of scope "g" only;
// AuditHardwareOnHost: all values) from the class list of the hardware-audit configuration: a
// list of {"Class": {"Kelm": <class name>, ...}, "Values": [{"Kelm": <name>, "Type": <type>,
// "Scope": "g" or "i"}, ...]} and swaps it in. A malformed description throws ValueError and
// leaves the current map in place; a class that is no hardware class throws std::invalid_argument.
void setHardwareConfig(const ObjectClass& cls, const types::List& hardwareConfig);
// Both hardware classes, as every read of the configuration does.
void set_hardware_config(const types::List& hardwareConfig);

// The current attribute map of `cls`: hardware class name to {attribute name: type text}, in
// configuration order. Empty until the configuration is first set.
types::Map hardware_attributes(const ObjectClass& cls);

// The device of a finding: an AuditHardware of the finding's class with those of its values that
// are device attributes of that class.
BaseObject toAuditHardware(const BaseObject& auditHardwareOnHost);

// The constructor of the two classes (their `construct` function in the class table): every
// configured attribute of the class becomes a field (null when not given; a value given under the
// attribute's all-lower-case name counts), other names are dropped, and values are converted by
// the configured type: varchar texts trimmed and cut to their length (with a warning), integers
// and doubles forced (null, logged at trace level, when that fails); any other type with a value
// throws BackendConfigurationError. A class without configuration keeps every given name, texts
// trimmed. PCI vendor and device ids are normalised (ValueError when invalid).
// Missing `hardwareClass` (or `hostId` on a host) throws TypeError.
BaseObject construct_hardware_object(const ObjectClass& cls, const types::Map& arguments);

}  // namespace kelm::objects
