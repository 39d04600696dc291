// The receipts journal of a bot account, which anything on the machine may
// have written: a text is read or refused with "invalid bot receipts",
// never both.

#include "desktop/botchannels/receipts.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(bot_receipts) {
  Result<std::vector<std::string>> digests = desktop::botchannels::DecodeReceipts(in.Text());
  TW_FUZZ_CHECK(digests.ok() || digests.error().Message() == "invalid bot receipts", "an unexpected receipts error");
}

}  // namespace
}  // namespace tw::fuzz
