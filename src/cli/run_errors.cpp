/*
 * Turns a disk-full failure into one readable message that keeps the original as its cause, and
 * hands back other errors, or none, unchanged.
 */
#include "cli/run_errors.h"

#include <cerrno>
#include <string>

#include "base/strings.h"
#include "control/explain.h"
#include "session/errors.h"
#include "session/store.h"

namespace tw::cli {

Error userFacingRunError(const Error& err) {
  if (!err || !control::IsDiskFull(err)) return err;
  const std::string text = control::DiskFullText(control::kDiskFullRunThen);
  if (!Is(err, session::ErrUncertainPersistence)) return Error::WithCauses(text, {err});
  std::string uncertain = session::ErrUncertainPersistence.Message();
  // Without an UncertainWrite among the causes there is no offset to name, so the general
  // uncertainty text stands alone.
  if (const auto* w = As<session::UncertainWrite>(err)) {
    uncertain += Sprintf(": append at offset %d may have changed the log", w->start);
  }
  return Error::WithCauses(text + "; " + uncertain, {err});
}

}  // namespace tw::cli
