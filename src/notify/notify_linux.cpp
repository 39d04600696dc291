#include "notify/notify.h"

namespace tw::notify {

// notify-send (libnotify) takes the summary and the body as two arguments.
Error PlatformSender::Send(const Message& m) {
  return internal::startNotifier("notify-send", {m.Title, m.Body});
}

}  // namespace tw::notify
