#pragma once

// The page helper: our own JavaScript, evaluated once in every helper world
// the executor makes in a page. It installs `__qv` on the world's global
// object: text snapshots of the visible page with numbered element refs
// (e1, e2, ... afresh for every snapshot; password values never shown),
// measuring, focusing and choosing options of the elements behind refs,
// and the count of the user's own trusted input (pointer, key, wheel)
// outside the agent's input windows.
//
//   __qv.snapshot(selector or null, budget) -> {url, title, tree, refs, userSeq, truncated} or {error}
//   __qv.rect(ref), __qv.focus(ref), __qv.select(ref, [texts]), __qv.element(ref)
//   __qv.window(ms) -> userSeq, __qv.state() -> {userSeq, url, title, ready}

#include <string_view>

namespace tw::browser::cdp {

extern const std::string_view kPageHelperScript;

}  // namespace tw::browser::cdp
