#include "cli/catalogs.h"

namespace tw::cli {

using complete::completionValueNone;
using complete::completionValuePath;

const std::vector<catalogCommand>& catalogCommands() {
  static const std::vector<catalogCommand>* table = new std::vector<catalogCommand>{
      {"history", {}, {}, {{{"--json"}, completionValueNone, {}}, {{"--dir"}, completionValuePath, {}}}},
      {"tasks", {}, {}, {{{"--json"}, completionValueNone, {}}, {{"--project"}, completionValuePath, {}}}},
      {"usage", {}, {}, {{{"--json"}, completionValueNone, {}}}},
  };
  return *table;
}

}  // namespace tw::cli
