// The checked read of every record of the extension protocol's methods.
// The first byte picks the method, the second whether its params or its
// result record is read; the rest is the raw JSON an extension would send.
// Properties: a read either gives the record or a validation failure with
// its "params" path, never both and never an abort; trailing white space
// changes nothing; a record that was read writes JSON that reads back and
// writes the same bytes again.

#include <string>

#include "base/strings.h"
#include "extension/protocol/methods.h"
#include "fuzz.h"

namespace tw::fuzz {

TW_FUZZ_TARGET(extension_protocol) {
  using extension::protocol::Methods;
  using extension::protocol::RecordType;
  const auto& methods = Methods();
  const auto& method = methods[in.Below(methods.size())];
  const RecordType& type = in.Bool() ? *method.params : *method.result;
  const std::string raw(in.TakeRest());

  Result<std::any> got = type.decode(raw);
  Result<std::any> padded = type.decode(raw + " \n\t");
  TW_FUZZ_CHECK_EQ(got.ok(), padded.ok(), "trailing white space changed the outcome");
  if (!got.ok()) {
    const Error& err = got.error();
    TW_FUZZ_CHECK(Is(err, extension::protocol::kErrValidation), "a failure that is no validation failure");
    TW_FUZZ_CHECK(HasPrefix(err.Message(), "params"), "a failure without its params path: " + err.Message());
    TW_FUZZ_CHECK_EQ(err.Message(), padded.error().Message(), "trailing white space changed the failure");
    return;
  }
  Result<std::string> written = type.encode(*got);
  TW_FUZZ_CHECK(written.ok(), "a record that was read does not write");
  Result<std::any> again = type.decode(*written);
  TW_FUZZ_CHECK(again.ok(), "written JSON does not read back: " + *written + " (" +
                                (again.ok() ? std::string() : again.error().Message()) + ")");
  Result<std::string> rewritten = type.encode(*again);
  TW_FUZZ_CHECK(rewritten.ok(), "a record read back does not write");
  TW_FUZZ_CHECK_EQ(*rewritten, *written, "written JSON read back writes other bytes");
}

}  // namespace tw::fuzz
