#pragma once

// The words of a shell command line that is one static simple command.

#include <string>
#include <string_view>
#include <vector>

namespace tw::shellparse {

struct StaticFieldsResult {
  std::vector<std::string> fields;  // unquoted argument values
  std::string message;              // empty on success
};

// The argument words of `text`, unquoted, when it is exactly one simple
// command whose every word has a fixed literal value: no expansion
// ("shell expansion"), no assignment, redirection, pipe, list, compound
// command or other control syntax ("shell control syntax"), no here-document
// ("here document"). A blank text gives no words and no message. A text
// that does not parse gives the parser's message.
StaticFieldsResult StaticFields(std::string_view text);

}  // namespace tw::shellparse
