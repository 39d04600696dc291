#include "extensioncontract/extensioncontract.h"

#include <gtest/gtest.h>

namespace tw::extensioncontract {
namespace {

std::string message(const Error& err) {
  return err ? err.Message() : "";
}

TEST(CapabilityValidate, KeyVersionAndSchemaHash) {
  struct Case {
    Capability c;
    std::string want;
  };
  const Case cases[] = {
      {{{"acme", "tool", "grep"}, "1.2.3", "sha256:x"}, ""},
      {{{"acme", "hook", "x"}, "V1", ""}, ""},
      {{{"acme", "hook", "x"}, "1.2.3-rc.1+build.5", ""}, ""},
      {{{" ", "tool", "x"}, "1", "h"}, "capability namespace is required"},
      {{{"a", "", "x"}, "1", "h"}, "capability kind is required"},
      {{{"a", "k", "\t"}, "1", "h"}, "capability id is required"},
      {{{"a", "k", "x y"}, "1", "h"}, "capability key parts must not contain whitespace"},
      {{{"a", "k", "x"}, "", ""}, "capability a/k/x: invalid version \"\""},
      {{{"a", "k", "x"}, "01.2", ""}, "capability a/k/x: invalid version \"01.2\""},
      {{{"a", "k", "x"}, "1.2.3.4", ""}, "capability a/k/x: invalid version \"1.2.3.4\""},
      {{{"a", "UI", "x"}, "1", " "}, "capability a/UI/x: schemaHash is required for kind \"UI\""},
  };
  for (const Case& c : cases) EXPECT_EQ(message(c.c.Validate()), c.want) << c.c.Key.String() << " " << c.c.Version;
}

TEST(RequirementValidate, VersionIsOptionalAndRangesAreClauses) {
  struct Case {
    std::string version;
    std::string range;
    std::string want;
  };
  const Case cases[] = {
      {"", "", ""},
      {"", ">=1.2, <2", ""},
      {"", "1.0.0", ""},
      {"", "== v2", ""},
      {"x", "", "requirement a/tool/x: invalid version \"x\""},
      {"", ">=1,", "requirement a/tool/x: empty version range clause"},
      {"", "~1.2", "requirement a/tool/x: invalid version range clause \"~1.2\""},
  };
  for (const Case& c : cases) {
    Requirement r{{"a", "tool", "x"}, c.version, "", c.range, false};
    EXPECT_EQ(message(r.Validate()), c.want) << c.version << " " << c.range;
  }
}

TEST(CapabilityJSON, LeavesOutEmptyMembers) {
  Requirement r{{"a", "k", "x"}, "1", "", "", false};
  EXPECT_EQ(*json::Marshal(r), R"({"key":{"namespace":"a","kind":"k","id":"x"},"version":"1"})");
  Capability c{{"a", "k", "x"}, "1", "h"};
  EXPECT_EQ(*json::Marshal(c), R"({"key":{"namespace":"a","kind":"k","id":"x"},"version":"1","schemaHash":"h"})");
}

}  // namespace
}  // namespace tw::extensioncontract
