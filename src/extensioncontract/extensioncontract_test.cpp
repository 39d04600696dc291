/*
 * Checks the validation, normalisation, matching and hashing of capability records against tables
 * of literal inputs and exact expected texts. Each table row runs through one call, and the row's
 * own values are streamed into the failure message so that a broken case can be found. Validation
 * and matching are tested apart because they judge the same text differently: a range that
 * Validate refuses can still be given to the matcher. The cases hold no shared state and can run
 * in any order.
 */
#include "extensioncontract/extensioncontract.h"

#include <gtest/gtest.h>

namespace tw::extensioncontract {
namespace {

// Turns success into the empty string, so a table row whose `want` is "" means that the record is
// accepted.
std::string message(const Error& err) {
  return err ? err.Message() : "";
}

// The rows also fix the order of the checks: key parts first, then the version, then the schema
// hash. A row with several faults expects only the first one, as with kind " UiAction ", which
// lacks a schema hash too but is reported for its whitespace.
TEST(CapabilityValidate, KeyVersionAndSchemaHash) {
  struct Case {
    Capability c;
    std::string want;
  };
  // A part made only of white space counts as missing, so the id "\t" gives "id is required",
  // while " x" has content and gives the whitespace error. A carriage return is not one of the
  // characters the whitespace check refuses, which is how "TOOL\r" gets as far as the kind check.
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
      {{{"a", "k", "x"}, "1.2-rc", ""}, "capability a/k/x: invalid version \"1.2-rc\""},
      {{{"a", "k", "x"}, " 1.2 ", ""}, ""},
      {{{"a", "k", " x"}, "1", ""}, "capability key parts must not contain whitespace"},
      {{{"a", "k\tk", "x"}, "1", ""}, "capability key parts must not contain whitespace"},
      {{{"a", " UiAction ", "x"}, "1", ""}, "capability key parts must not contain whitespace"},
      {{{"a", "UIACTION", "x"}, "1", ""}, "capability a/UIACTION/x: schemaHash is required for kind \"UIACTION\""},
      {{{"a", "Provider", "x"}, "1", ""}, "capability a/Provider/x: schemaHash is required for kind \"Provider\""},
      {{{"a", "hook", "x"}, "1", ""}, ""},
      // Trimmed for the kind check, quoted unchanged.
      {{{"a", "TOOL\r", "x"}, "1", ""}, "capability a/TOOL\r/x: schemaHash is required for kind \"TOOL\\r\""},
  };
  for (const Case& c : cases) EXPECT_EQ(message(c.c.Validate()), c.want) << c.c.Key.String() << " " << c.c.Version;
}

// Unlike a capability, a requirement may leave its version empty; the first row has neither
// version nor range and is valid.
TEST(RequirementValidate, VersionIsOptionalAndRangesAreClauses) {
  struct Case {
    std::string version;
    std::string range;
    std::string want;
  };
  // An empty range means no constraint, but once there is a comma both sides must hold a clause:
  // ">=1," splits into ">=1" and an empty clause, and the second one fails.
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

// Covers the prefix rule and the short forms, including that short forms take no pre-release
// ("1.2-rc") and that numeric parts take no leading zero ("1.02", "1.2.3-01").
TEST(Versions, NormalisedThenSemantic) {
  // The prefixes are removed in a fixed order, "v" and then "V". "vV1.2" loses both and becomes
  // v1.2, but "Vv1" has no leading "v" at the first step, loses only its "V", and ends as the
  // invalid "vv1".
  const std::pair<const char*, bool> cases[] = {
      {"1", true},        {"1.2", true},     {"1.2.3", true},      {"v1.2.3", true},        {"V1.2.3", true},
      {" 1.2.3 ", true},  {"vV1.2", true},   {"1.2.3-rc.1", true}, {"1.2.3+build.5", true}, {"", false},
      {"  ", false},      {"v", false},      {"latest", false},    {"1.02", false},         {"01.2.3", false},
      {"1.2.3.4", false}, {"1.2-rc", false}, {"1.2.3-01", false},  {"Vv1", false},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(IsSemanticVersion(v), want) << '"' << v << '"';
  // Normalising does not pad: the result stays v1.2 and does not become v1.2.0. The canonical hash
  // depends on this.
  EXPECT_EQ(NormalizeVersion(" V1.2 "), "v1.2");
  EXPECT_EQ(NormalizeVersion(" "), "");
}

TEST(RequirementValidate, RangeTable) {
  struct Case {
    std::string range;
    std::string want;  // "" accepted
  };
  // Reversed or foreign operators fail because what follows a known operator must be a version:
  // "=>1.0" can be read at best as "=" and ">1.0", which is no version. The error quotes the
  // clause with its operator.
  const Case cases[] = {
      {">=1.0.0", ""},
      {">= 1.2, <2", ""},
      {"1.4.0", ""},
      {"=v2", ""},
      {"==2.0.0", ""},
      {">1.0.0-rc.1", ""},
      {"  <=3  ", ""},
      {">=1.0,", "empty version range clause"},
      {"~1.2", "invalid version range clause \"~1.2\""},
      {"^1.2", "invalid version range clause \"^1.2\""},
      {"1.2.x", "invalid version range clause \"1.2.x\""},
      {"=>1.0", "invalid version range clause \"=>1.0\""},
      {"!=1.0", "invalid version range clause \"!=1.0\""},
      {">=1.0-rc", "invalid version range clause \">=1.0-rc\""},
      {">=", "invalid version range clause \">=\""},
  };
  for (const Case& c : cases) {
    Requirement r{{"n", "k", "i"}, "", "", c.range, false};
    const Error err = r.Validate();
    // Accepted rows stop here, since the checks below read the causes of an error that must exist.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.range << ": " << message(err);
      continue;
    }
    EXPECT_EQ(message(err), "requirement n/k/i: " + c.want) << c.range;
    // The range's own error stays the cause of the whole error.
    ASSERT_EQ(err.Causes().size(), 1u) << c.range;
    EXPECT_EQ(err.Causes()[0].Message(), c.want);
  }
}

TEST(VersionRange, MatchesEveryClause) {
  struct Case {
    const char* range;
    const char* version;
    bool want;
  };
  // Precedence decides the less obvious rows. 2.0.0-beta orders below 2.0.0, so it satisfies "<2";
  // build metadata is ignored, so 2.0.0+b equals v2; a bare "1.4" means 1.4.0 exactly and is no
  // wildcard for 1.4.1. In ">=x" the invalid operand orders below 1.0.0, so the clause holds.
  const Case cases[] = {
      {">=1.2, <2", "1.5.0", true},  {">=1.2, <2", "2.0.0-beta", true},
      {">=1.2, <2", "2.0.0", false}, {">=1.2, <2", "1.1.9", false},
      {"1.4", "1.4.0", true},        {"1.4", "1.4.1", false},
      {"==v2", "2.0.0+b", true},     {">1.0.0-rc.1", "1.0.0", true},
      {"<=1", "1.0.0", true},        {"~1.2", "1.2.0", false},
      {">=1.0,", "1.5.0", false},    {">=x", "1.0.0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchVersionRange(c.range, NormalizeVersion(c.version)), c.want) << c.range << " " << c.version;
  }
}

// Each row changes one aspect of a match: pin, range, schema hash or key.
TEST(RequirementSatisfiedBy, KeysHashesPinsAndRanges) {
  const CapabilityKey key{"acme", "tool", "grep"};
  struct Case {
    Requirement r;
    Capability c;
    bool want;
  };
  // A pin compares by precedence, so 1.2 accepts v1.2.0 but not 1.2.1. With neither pin nor range
  // the capability still needs a valid version, which is why "latest" fails. Schema hashes are
  // trimmed but compared with case, while keys are compared untrimmed: "grep " is a different id.
  const Case cases[] = {
      {{key, "1.2", "", "", false}, {key, "v1.2.0", "h"}, true},
      // The pin wins; the range is not consulted.
      {{key, "1.2", "", ">=3", false}, {key, "1.2.0", "h"}, true},
      {{key, "1.2", "", "", false}, {key, "1.2.1", "h"}, false},
      {{key, "", "", ">= 1.2, <2", false}, {key, "1.5.0", "h"}, true},
      {{key, "", "", ">= 1.2, <2", false}, {key, "2.0.0", "h"}, false},
      {{key, "", "", "", false}, {key, "0.0.1", ""}, true},
      {{key, "", "", "", false}, {key, "latest", ""}, false},
      {{key, "", "abc", "", false}, {key, "1", ""}, false},
      {{key, "", "abc", "", false}, {key, "1", "ABC"}, false},
      {{key, "", " abc ", "", false}, {key, "1", "abc\t"}, true},
      {{key, "", "", "", false}, {{"acme", "Tool", "grep"}, "1", "h"}, false},
      {{key, "", "", "", false}, {{"acme", "tool", "grep "}, "1", "h"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.r.SatisfiedBy(c.c), c.want) << c.r.Version << "|" << c.r.VersionRange << "|" << c.r.SchemaHash << " vs "
                                            << c.c.Key.String() << "@" << c.c.Version << "|" << c.c.SchemaHash;
  }
}

TEST(CanonicalHash, NormalisedVersionAndTrimmedHash) {
  const CapabilityKey key{"acme", "tool", "grep"};
  const std::string h = Capability{key, "1.2", "abc"}.CanonicalHash();
  EXPECT_EQ(h.substr(0, 7), "sha256:");
  // Seven characters of prefix and 64 hex digits, two for each of the 32 bytes of a SHA-256
  // digest.
  EXPECT_EQ(h.size(), 7u + 64u);
  EXPECT_EQ((Capability{key, "v1.2", " abc "}.CanonicalHash()), h);
  // The hash is stricter than matching: a pin of 1.2 is satisfied by 1.2.0, yet the two spellings
  // hash differently, so equal hashes must not be used as the test for compatibility.
  EXPECT_NE((Capability{key, "1.2.0", "abc"}.CanonicalHash()), h);
  EXPECT_NE((Capability{key, "1.2", "abd"}.CanonicalHash()), h);
  // A requirement hashes its capability members only.
  EXPECT_EQ((Requirement{key, "1.2", "abc", ">=1", true}.CanonicalHash()), h);
  // Not validated: an empty version hashes as the empty text.
  EXPECT_EQ((Capability{key, "", ""}.CanonicalHash()), (Capability{key, "  ", " "}.CanonicalHash()));
}

// Compares whole JSON texts, so member order and the absence of spaces are fixed as well as which
// members are left out.
TEST(CapabilityJSON, LeavesOutEmptyMembers) {
  // The empty schema hash, the empty range and the false flag are all omitted, leaving only key
  // and version.
  Requirement r{{"a", "k", "x"}, "1", "", "", false};
  EXPECT_EQ(*json::Marshal(r), R"({"key":{"namespace":"a","kind":"k","id":"x"},"version":"1"})");
  Capability c{{"a", "k", "x"}, "1", "h"};
  EXPECT_EQ(*json::Marshal(c), R"({"key":{"namespace":"a","kind":"k","id":"x"},"version":"1","schemaHash":"h"})");
}

}  // namespace
}  // namespace tw::extensioncontract
