// The requested schema of an MCP elicitation, as the server sends it: the
// card reads every schema (a broken one gives no fields), labels every field,
// shows no control character of the server's text, and its accepted content
// is always a JSON object holding only keys of the form's fields.

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "cli/chat/dialog.h"
#include "cli/render/theme.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

using namespace cli::chat;

}  // namespace

TW_FUZZ_TARGET(elicit_schema) {
  std::string schema(in.Field());
  std::string value(in.Field());
  event::MCPInteraction m;
  m.id = "e";
  m.server = std::string(in.Field());
  m.mode = in.Bool() ? "url" : "form";
  m.message = std::string(in.Field());
  m.url = std::string(in.Field());
  m.requested_schema = json::RawMessage(schema);
  elicitCard c = elicitCard::make(m);
  TW_FUZZ_CHECK_EQ(c.values.size(), c.fields.size(), "values per field");
  TW_FUZZ_CHECK_EQ(c.bools.size(), c.fields.size(), "bools per field");
  std::set<std::string> keys;
  for (const elicitField& f : c.fields) {
    TW_FUZZ_CHECK(!f.Label.empty() || f.Key.empty(), "a field without a label: " + Show(schema));
    keys.insert(f.Key);
  }
  for (std::string& v : c.values) v = value;
  std::string content = c.content();
  nlohmann::json doc = nlohmann::json::parse(content, nullptr, false);
  TW_FUZZ_CHECK(!doc.is_discarded() && doc.is_object(), "content is no JSON object: " + Show(content));
  for (const auto& [k, v] : doc.items()) {
    TW_FUZZ_CHECK(keys.count(k) > 0, "content key outside the form: " + Show(k));
  }
  for (int width : {1, 10, 80}) {
    std::string shown = renderElicit(c, width);
    for (char ch : shown) {
      TW_FUZZ_CHECK(ch != '\r' && ch != '\x07' && ch != '\x08', "a control character reached the card");
    }
  }
}

}  // namespace tw::fuzz
