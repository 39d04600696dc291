#pragma once

// Conversions between json::Value / json::Writer and nlohmann's DOM, for
// .cpp files that want to build or walk JSON with nlohmann. This header only
// needs nlohmann's forward declarations; include <nlohmann/json.hpp> in the
// .cpp that uses the DOM.

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"

namespace tw::json {

// The DOM of v. Integers become number_integer (or number_unsigned above
// INT64_MAX); other numbers become number_float, so a number's literal text
// is not kept. A repeated member name keeps its last value.
nlohmann::json ToNlohmann(const Value& v);
// As ToNlohmann, keeping member order.
nlohmann::ordered_json ToOrderedNlohmann(const Value& v);

// Writes j through w, with w's escaping and number formatting (object
// members in j's own order: sorted for nlohmann::json). NaN and infinities
// set w.error(); binary values are written as null.
void WriteNlohmann(Writer& w, const nlohmann::json& j);
void WriteNlohmann(Writer& w, const nlohmann::ordered_json& j);

// j as a Value (through WriteNlohmann). Fails for NaN and infinities.
Result<Value> FromNlohmann(const nlohmann::json& j);
Result<Value> FromNlohmann(const nlohmann::ordered_json& j);

}  // namespace tw::json
