#pragma once

// The embedded documentation put to use: the model's `docs` tool (list the
// documents, read a section or a document's section list, search), the
// search the documentation command runs before the model answers, and the
// overview the command shows without a question. Search is lexical and
// local: BM25 over the catalog's sections with fixed bonuses, a cut
// relative to the best score and a result limit. Everything here reads the
// immutable catalog only, so any number of calls may run at once.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "tool/tool.h"

namespace tw::productdocs {

class Catalog;

// The docs tool over the process-wide catalog, loaded on its first call.
tool::ToolPtr NewTool();
// The tool over a given catalog, or failing every call with load_err.
tool::ToolPtr NewToolWithCatalog(std::shared_ptr<const Catalog> catalog);
tool::ToolPtr NewToolWithLoadError(Error load_err);

// The search over the process-wide catalog with language "auto", audience
// "all" and limit 5.
Result<std::string> SearchEmbedded(const Context& ctx, std::string_view query);
// The overview of the documentation command for an interface language and
// the command as typed ("docs", "/docs", "/" all name "/docs").
Result<std::string> CommandOverviewFor(std::string_view language, std::string_view command);
Result<std::string> CommandOverviewOf(const Catalog& catalog, std::string_view language, std::string_view command);

// "zh-CN" when the text holds a Han, Hiragana, Katakana or Hangul
// character, else "en".
std::string DetectQueryLanguage(std::string_view text);
// "auto", "all", "en" or "zh-CN"; fails with `unknown language %q; use
// auto, all, en, or zh-CN`.
Result<std::string> NormalizeLanguage(std::string_view value);
// "all", "user", "developer" or "maintainer".
Result<std::string> NormalizeAudience(std::string_view value);

// The search of the tool with normalised language and audience.
Result<std::string> Search(const Context& ctx, const Catalog& catalog, std::string_view query,
                           std::string_view language, std::string_view audience, int64_t limit);

}  // namespace tw::productdocs
