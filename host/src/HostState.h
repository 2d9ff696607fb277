#pragma once
// The set of host services in force, shared by the sources of this layer.

#include <memory>

#include "host/HostServices.h"

namespace host::internal {

/// The set in force (never empty). Cheap: one lock and a pointer copy.
std::shared_ptr<const HostServices> servicesInForce();

}  // namespace host::internal
