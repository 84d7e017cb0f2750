/*
 * Asks polkit over the system bus whether a process has a right, and maps the reply to a Status.
 * Each check opens its own connection, builds one CheckAuthorization call, waits for the answer
 * and closes the connection again, so no state is kept between checks. A failure to connect, to
 * call or to read the verdict is logged and becomes kInternal.
 */
#include "platform/authorization/Authorization.h"

#if QX_HAVE_LIBSYSTEMD
#include <systemd/sd-bus.h>
#endif

#include <cstring>

#include "platform/log/Log.h"

namespace platform::authorization {

#if QX_HAVE_LIBSYSTEMD

namespace {

constexpr uint32_t kPolkitAllowUserInteraction = 1;
// Long enough for the user to answer an authentication prompt.
constexpr uint64_t kCallTimeoutMicroseconds = 300ull * 1000 * 1000;

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

// sd-bus reports errors as negative errno values, hence -rc. The result is kInternal so that a
// failing step can log and leave in one statement.
Status logged(const char* what, int rc) {
  log::defaultLog().log(log::Level::Error, "polkit: %{public}s: %{public}s",
                        {log::Arg(what), log::Arg(std::strerror(-rc))});
  return kInternal;
}

}  // namespace

Status PolkitAuthorizationService::check(const Subject& subject, const std::string& right,
                                         bool allowInteraction) {
  sd_bus* rawBus = nullptr;
  int rc = sd_bus_open_system(&rawBus);
  if (rc < 0) return logged("no system bus", rc);
  std::unique_ptr<sd_bus, BusDeleter> bus(rawBus);

  sd_bus_message* rawCall = nullptr;
  rc = sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.PolicyKit1",
                                      "/org/freedesktop/PolicyKit1/Authority",
                                      "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
  if (rc < 0) return logged("cannot make the call", rc);
  std::unique_ptr<sd_bus_message, MessageDeleter> call(rawCall);
  // The arguments follow the signature: the subject kind with 3 entries (pid, start-time, uid),
  // the action, 0 details, the flags and an empty cancellation id. They are variadic, so their
  // widths must match the type letters: u and i take 32 bits, t takes 64.
  rc = sd_bus_message_append(call.get(), "(sa{sv})sa{ss}us", "unix-process", 3, "pid", "u",
                             static_cast<uint32_t>(subject.pid), "start-time", "t", subject.startTime, "uid",
                             "i", static_cast<int32_t>(subject.uid), right.c_str(), 0,
                             allowInteraction ? kPolkitAllowUserInteraction : 0u, "");
  if (rc < 0) return logged("cannot fill the call", rc);

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* rawReply = nullptr;
  rc = sd_bus_call(bus.get(), call.get(), kCallTimeoutMicroseconds, &error, &rawReply);
  if (rc < 0) {
    // Logged before the free, which releases error.message.
    Status status = logged(error.message ? error.message : "the call failed", rc);
    sd_bus_error_free(&error);
    return status;
  }
  std::unique_ptr<sd_bus_message, MessageDeleter> reply(rawReply);
  int authorized = 0, challenge = 0;
  // The verdict is one struct, so it has to be entered before its two booleans can be read.
  if (sd_bus_message_enter_container(reply.get(), 'r', "bba{ss}") < 0 ||
      sd_bus_message_read(reply.get(), "bb", &authorized, &challenge) < 0)
    return logged("unreadable answer", -EBADMSG);
  bool dismissed = false;
  // The details only tell a dismissed prompt from a plain refusal; when they cannot be entered, an
  // unauthorized answer stays kDenied.
  if (sd_bus_message_enter_container(reply.get(), 'a', "{ss}") >= 0) {
    const char* key = nullptr;
    const char* value = nullptr;
    while (sd_bus_message_read(reply.get(), "{ss}", &key, &value) > 0) {
      if (std::strcmp(key, "polkit.dismissed") == 0 && std::strcmp(value, "true") == 0) dismissed = true;
    }
  }
  if (authorized) return kSuccess;
  return dismissed ? kCanceled : kDenied;
}

#else

Status PolkitAuthorizationService::check(const Subject&, const std::string&, bool) { return kInternal; }

#endif

}  // namespace platform::authorization
