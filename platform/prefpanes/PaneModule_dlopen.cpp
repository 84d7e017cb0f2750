#include <dlfcn.h>

#include <map>
#include <mutex>

#include "platform/prefpanes/Errors.h"
#include "platform/prefpanes/internal/PaneModule.h"

namespace platform::prefpanes::internal {
namespace {

// dlerror may give no text; never hand a null text on.
std::string loaderError() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

}  // namespace

Expected<const QxPaneInterface*> loadPaneInterface(const std::filesystem::path& executable) {
  static std::mutex mutex;
  static std::map<std::string, void*> handles;  // never closed: pane code stays loaded
  std::lock_guard lock(mutex);
  void*& handle = handles[executable.string()];
  if (handle == nullptr) {
    ::dlerror();
    handle = ::dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      handles.erase(executable.string());
      return Error(kErrorDomain, kNotLoadable, "cannot load " + executable.string() + ": " + loaderError());
    }
  }
  ::dlerror();
  void* symbol = ::dlsym(handle, QX_PANE_INTERFACE_SYMBOL);
  if (symbol == nullptr) {
    return Error(kErrorDomain, kNoInterface,
                 executable.string() + " has no " QX_PANE_INTERFACE_SYMBOL ": " + loaderError());
  }
  auto function = reinterpret_cast<QxPaneInterfaceFunction>(symbol);
  const QxPaneInterface* table = function();
  if (table == nullptr || table->version != QX_PANE_INTERFACE_VERSION || table->create == nullptr ||
      table->destroy == nullptr) {
    return Error(kErrorDomain, kNoInterface,
                 executable.string() + " has no pane interface of version " +
                     std::to_string(QX_PANE_INTERFACE_VERSION));
  }
  return table;
}

}  // namespace platform::prefpanes::internal
