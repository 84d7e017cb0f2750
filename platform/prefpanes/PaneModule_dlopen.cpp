#include <dlfcn.h>

#include <map>

#include "platform/prefpanes/Errors.h"
#include "platform/prefpanes/internal/PaneModule.h"
#include "platform/runtime/Mutex.h"

namespace platform::prefpanes::internal {
namespace {

// dlerror may give no text; never hand a null text on.
std::string loaderError() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

// Pane code loaded so far, by executable path. Never closed: pane code stays loaded.
struct LoadedModules {
  runtime::Mutex mutex;
  std::map<std::string, void*> handles QX_GUARDED_BY(mutex);
};

LoadedModules& loadedModules() {
  static LoadedModules modules;
  return modules;
}

// The loaded handle of `executable`, loading it on first use.
Expected<void*> moduleHandle(const std::filesystem::path& executable) {
  LoadedModules& modules = loadedModules();
  runtime::MutexLock lock(modules.mutex);
  void*& handle = modules.handles[executable.string()];
  if (handle == nullptr) {
    ::dlerror();
    handle = ::dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      modules.handles.erase(executable.string());
      return Error(kErrorDomain, kNotLoadable, "cannot load " + executable.string() + ": " + loaderError());
    }
  }
  return handle;
}

}  // namespace

Expected<const QxPaneInterface*> loadPaneInterface(const std::filesystem::path& executable) {
  // The pane's own interface function runs outside the lock.
  Expected<void*> handle = moduleHandle(executable);
  if (!handle.ok()) return handle.error();
  ::dlerror();
  void* symbol = ::dlsym(*handle, QX_PANE_INTERFACE_SYMBOL);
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
