/*
 * Shows a message on macOS by passing osascript one escaped script.
 */
#include "notify/notify.h"

namespace tw::notify {

Error PlatformSender::Send(const Message& m) {
  return internal::startNotifier("osascript", {"-e", appleScript(m)});
}

}  // namespace tw::notify
