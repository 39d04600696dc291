// The shell parser over any command text a model proposes: parsing never
// crashes, every node's offsets lie within the text, and the statements and
// segments the analyses hand out are slices of the input
// (shellparse/property.h).

#include "fuzz.h"
#include "shellparse/property.h"

namespace tw::fuzz {
namespace {

TW_FUZZ_TARGET(shellparse) {
  const Error err = shellparse::CheckParseProperties(in.Text());
  TW_FUZZ_CHECK(!err, err.Message());
}

}  // namespace
}  // namespace tw::fuzz
