// The bot connection file of the data home, which anything on the machine
// may have written, as the store and the credential masking read it: each
// text is read or refused with their own texts; what reads writes back to
// the same list, and the masking reads every secret the store does.

#include "botcredentials/botcredentials.h"
#include "desktop/botchannels/store.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(bot_store) {
  const std::string_view text = in.Text();
  Result<std::vector<desktop::botchannels::Saved>> list = desktop::botchannels::DecodeList(text);
  if (list.ok()) {
    Result<std::string> encoded = desktop::botchannels::EncodeList(*list);
    TW_FUZZ_CHECK(encoded.ok(), "a read list does not encode");
    if (encoded.ok()) {
      Result<std::vector<desktop::botchannels::Saved>> again = desktop::botchannels::DecodeList(*encoded);
      TW_FUZZ_CHECK(again.ok() && *again == *list, "a list changes on its way back");
    }
  } else {
    const std::string m = list.error().Message();
    TW_FUZZ_CHECK(m == "invalid bot configuration" || m == "too many saved bot connections" ||
                      m == "invalid saved bot connection",
                  "an unexpected configuration error");
  }

  Result<std::vector<botcredentials::Credential>> creds = botcredentials::DecodeCredentialSnapshot(text);
  TW_FUZZ_CHECK(creds.ok() || creds.error().Message() == "invalid bot credential snapshot",
                "an unexpected snapshot error");
  // Every readable connection file is a readable snapshot with the same secrets.
  if (list.ok()) {
    TW_FUZZ_CHECK(creds.ok() && creds->size() == list->size(), "the masking reads less than the store");
  }
}

}  // namespace
}  // namespace tw::fuzz
