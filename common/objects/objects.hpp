#pragma once
// The management objects: class table, objects, transport form and forcing to an object class.

#include "common/objects/audit_hardware.hpp"
#include "common/objects/base_object.hpp"
#include "common/objects/force_object.hpp"
#include "common/objects/object_class.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
