/*
 * Looks up the services installed on the current Platform at each call.
 */
#include "app/center/CenterServices.h"

#include "platform/core/Platform.h"

namespace mendrel {

CenterServices& centerServices() {
  return *platform::Platform::current().installed<CenterServices>("centerServices()");
}

}  // namespace mendrel
