// Release archives of the self-upgrade (gzip-compressed tar, zip): the
// reader gives the program's bytes or an error for any input, never both,
// and whatever it gives for a tar.gz it gives again for the same bytes.

#include "cli/upgrade/archive.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(upgrade_archive) {
  const bool zip = in.Bool();
  const std::string_view data = in.TakeRest();
  const char* asset = zip ? "tarnwick-windows-amd64.zip" : "tarnwick-linux-amd64.tar.gz";
  Result<std::string> first = cli::upgrade::extractBinary(data, asset, "tarnwick");
  Result<std::string> again = cli::upgrade::extractBinary(data, asset, "tarnwick");
  TW_FUZZ_CHECK_EQ(first.ok(), again.ok(), "two reads of one archive disagree");
  if (first.ok() && again.ok()) TW_FUZZ_CHECK(*first == *again, "two reads of one archive differ");
}

}  // namespace
}  // namespace tw::fuzz
