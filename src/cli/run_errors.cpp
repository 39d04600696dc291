#include "cli/run_errors.h"

#include <cerrno>
#include <string>

#include "base/strings.h"
#include "session/errors.h"
#include "session/store.h"

namespace tw::cli {

namespace {

constexpr const char* kDiskFull = "the disk is full (no space left on device): free disk space, then run again";

bool diskFull(const Error& err) {
  const int code = ErrnoOf(err);
  const std::string text = err.Message();
  return code == ENOSPC || code == EDQUOT || text.find("no space left on device") != std::string::npos ||
         text.find("disk quota exceeded") != std::string::npos ||
         text.find("database or disk is full") != std::string::npos;
}

}  // namespace

Error userFacingRunError(const Error& err) {
  if (!err || !diskFull(err)) return err;
  if (!Is(err, session::ErrUncertainPersistence)) return Error::WithCauses(kDiskFull, {err});
  std::string uncertain = session::ErrUncertainPersistence.Message();
  if (const auto* w = As<session::UncertainWrite>(err)) {
    uncertain += Sprintf(": append at offset %d may have changed the log", w->start);
  }
  return Error::WithCauses(std::string(kDiskFull) + "; " + uncertain, {err});
}

}  // namespace tw::cli
