// Session lookup: logind when libsystemd is built in, else the kernel's audit session id.
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/system/Session.h"

#if QX_HAVE_LIBSYSTEMD
#include <systemd/sd-login.h>
#endif

namespace platform::system::internal {

std::optional<std::string> rawSessionID() {
#if QX_HAVE_LIBSYSTEMD
  char* session = nullptr;
  if (sd_pid_get_session(0, &session) >= 0 && session != nullptr) {
    std::string s(session);
    std::free(session);
    if (!s.empty()) return "logind:" + s;
  }
#endif
  std::ifstream in("/proc/self/sessionid");
  std::string id;
  if (in >> id) {
    // 4294967295 (-1) means the process belongs to no audit session.
    if (!id.empty() && id != "4294967295") return "audit:" + id;
  }
  return std::nullopt;
}

}  // namespace platform::system::internal
