// "mcp-security.json": a state file is read or refused, never aborting; what
// was read, written again in the store's indented form, reads back to the
// same records and is written to the same bytes.

#include "base/json.h"
#include "fuzz.h"
#include "mcplaunch/store.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(mcp_security_state) {
  mcplaunch::State st;
  if (json::UnmarshalInto(in.Text(), st)) return;
  Result<std::string> first = json::MarshalIndent(st, "", "  ");
  if (!first.ok()) return;  // a time outside what RFC 3339 writes
  mcplaunch::State again;
  Error err = json::UnmarshalInto(*first, again);
  TW_FUZZ_CHECK(!err, "the store's own output does not read back");
  if (err) return;
  Result<std::string> second = json::MarshalIndent(again, "", "  ");
  TW_FUZZ_CHECK(second.ok(), "a state read back cannot be written");
  if (second.ok()) TW_FUZZ_CHECK_EQ(*first, *second, "a state written twice differs");
}

}  // namespace
}  // namespace tw::fuzz
