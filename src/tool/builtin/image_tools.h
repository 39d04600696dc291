#pragma once

// view_image reads a local image and hands it over as image content;
// present names files the agent produced as deliverables for the user.
// Both are immutable values bound to a workspace through ReaderOptions
// (work directory, read roots, forbidden roots; the overlay is unused).

#include "tool/builtin/file_tools.h"
#include "tool/tool.h"

namespace tw::tool::builtin {

inline constexpr int64_t kViewImageMaxBytes = 3LL << 20;

ToolPtr NewViewImage(ReaderOptions options);
ToolPtr NewPresent(ReaderOptions options);

}  // namespace tw::tool::builtin
