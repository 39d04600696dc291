/*
 * Checks when a listed session entry counts as the active one, from a table of identifier and
 * store pairs.
 */
#include "cli/resume.h"

#include <gtest/gtest.h>

namespace tw::cli {
namespace {

TEST(Resume, EntryIsActive) {
  struct Case {
    const char *active, *active_store, *entry, *entry_store;
    bool want;
  };
  // An empty entry store matches on the identifier alone; empty identifiers on both sides do not
  // match.
  const Case cases[] = {
      {"s1", "/store", "s1", "", true},        {"s1", "/store", "s1", "/store", true},
      {"s1", "/store", "s1", "/other", false}, {"s1", "/store", "s2", "", false},
      {"", "/store", "", "", false},           {"s1", "", " ", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resumeEntryIsActive(c.active, c.active_store, c.entry, c.entry_store), c.want)
        << c.active << " " << c.entry << " " << c.entry_store;
  }
}

}  // namespace
}  // namespace tw::cli
