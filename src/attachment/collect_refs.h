#pragma once

// Content references found anywhere inside a JSON document.

#include <string_view>
#include <vector>

#include "sessioncontent/ref.h"

namespace tw::attachment {

// Every distinct content reference inside the document: objects whose
// "content" member is an object (a stored attachment reference), or bare
// references (a string "digest", no "v"), with more than 0 bytes. Distinct
// by digest, byte count and index digest; sorted by that key. Empty for
// empty input or input that is not valid JSON.
std::vector<sessioncontent::Ref> CollectJSONRefs(std::string_view data);

}  // namespace tw::attachment
