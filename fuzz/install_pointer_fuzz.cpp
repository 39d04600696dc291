// current.json of an install root: a text is accepted only as one object
// with the three known members, schema 1 and a consistent version and
// directory, or refused with an "installlayout: " error; what is accepted
// reads back the same once written again.

#include "base/json.h"
#include "fuzz.h"
#include "installlayout/installlayout.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(install_pointer) {
  Result<installlayout::CurrentPointer> p = installlayout::DecodeCurrent(in.Text());
  if (!p.ok()) {
    TW_FUZZ_CHECK(p.error().Message().rfind("installlayout: ", 0) == 0, "error without its prefix");
    return;
  }
  TW_FUZZ_CHECK_EQ(p->schema_version, 1, "schema");
  TW_FUZZ_CHECK_EQ(p->active_dir, installlayout::VersionDirRelative(p->active_version), "active directory");
  Result<std::string> again = json::Marshal(*p);
  TW_FUZZ_CHECK(again.ok(), "an accepted pointer does not encode");
  if (!again.ok()) return;
  Result<installlayout::CurrentPointer> reread = installlayout::DecodeCurrent(*again);
  TW_FUZZ_CHECK(reread.ok(), "a written pointer does not read: " + Show(*again));
  if (reread.ok()) TW_FUZZ_CHECK_EQ(reread->active_version, p->active_version, "version");
}

}  // namespace
}  // namespace tw::fuzz
