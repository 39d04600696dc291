/*
 * Checks the schema functions mostly through tables of input and expected result, with each row's
 * name or input printed when it fails. Canonical and rewritten schemas are compared byte for byte,
 * while validation errors are compared by their beginning. The combined canonicalize-and-validate
 * call has no expected texts of its own: its result is held against the two separate calls. The
 * remaining tests build a provider error by hand and derive host names from the configured vendor
 * domain.
 */
#include "provider/schema.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "provider/errors.h"
#include "provider/vendor_hosts.h"

namespace tw::provider {
namespace {

// Compares whole strings, so member order, escaping and number format are all part of what is
// fixed here.
TEST(CanonicalizeSchemaTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The rows cover both ways out without an edit (empty or null input, and text that is not JSON)
  // and then each rule. In the number row 1.0 becomes 1 and 1e2 becomes 100, while the enum keeps
  // its order.
  const Case cases[] = {
      {"empty", "", std::string(kDefaultToolSchema)},
      {"null", " null ", std::string(kDefaultToolSchema)},
      {"not JSON is kept byte for byte", "{not json", "{not json"},
      {"required sorted, property named required untouched",
       R"({"type":"object","required":["b","a"],"properties":{"required":{"type":"string"},"b":{"type":"number"}}})",
       R"({"properties":{"b":{"type":"number"},"required":{"type":"string"}},"required":["a","b"],"type":"object"})"},
      {"type list gets no defaults", R"({"type":["object","null"]})", R"({"type":["object","null"]})"},
      {"missing type gets object and defaults", R"({"description":"x"})",
       R"({"description":"x","properties":{},"required":[],"type":"object"})"},
      {"required as text disappears; dependentRequired cleaned",
       R"({"type":"object","properties":{},"required":"a","dependentRequired":{"a":["c","b"],"x":5}})",
       R"({"dependentRequired":{"a":["b","c"]},"properties":{},"required":[],"type":"object"})"},
      {"dependentRequired not an object is dropped", R"({"type":"object","dependentRequired":3})",
       R"({"properties":{},"required":[],"type":"object"})"},
      {"numbers shortest, html escaped, order of enum kept",
       R"({"type":"string","enum":["<b>","&a"],"default":1.0,"maximum":1e2})",
       R"({"default":1,"enum":["\u003cb\u003e","\u0026a"],"maximum":100,"type":"string"})"},
      {"nested required inside enum objects sorted", R"({"type":"array","const":{"required":["z","y"]}})",
       R"({"const":{"required":["y","z"]},"type":"array"})"},
      {"non-object root stays", "[3,1]", "[3,1]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalizeSchema(c.in), c.want) << c.name;
    // The canonical form is its own canonical form: holders of it use it as
    // it is.
    EXPECT_EQ(CanonicalizeSchema(c.want), c.want) << c.name;
  }
  // Ties the literal to the size stated beside it in the header, so an edit to either one shows
  // up.
  EXPECT_EQ(kDefaultToolSchema.size(), 47u);
}

// Rows that expect no change return the input itself, so they would also catch a needless pass
// through the encoder if it altered the bytes.
TEST(TupleItemsRewriteTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // In the first row the tuple sits in a property without a dialect, yet it is the root's
  // "$schema" that changes. In the sub-schema row the part declares its own draft, so the root
  // gains no declaration. Where "prefixItems" already exists, it stays and the tuple is dropped.
  const Case cases[] = {
      {"draft-04 tuple in a property",
       R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"object","properties":{"p":{"type":"array","items":[{"type":"string"},{"type":"number"}],"additionalItems":false}}})",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"p":{"items":false,"prefixItems":[{"type":"string"},{"type":"number"}],"type":"array"}},"type":"object"})"},
      {"no dialect: rewritten, no declaration",
       R"({"type":"array","items":[{"type":"string"}],"additionalItems":{"type":"number"}})",
       R"({"items":{"type":"number"},"prefixItems":[{"type":"string"}],"type":"array"})"},
      {"unknown dialect untouched", R"({"$schema":"https://example.com/s","items":[{"type":"string"}]})",
       R"({"$schema":"https://example.com/s","items":[{"type":"string"}]})"},
      {"legacy sub-schema declares 2020-12 itself",
       R"({"properties":{"p":{"$schema":"http://json-schema.org/draft-07/schema#","items":[true]}}})",
       R"({"properties":{"p":{"$schema":"https://json-schema.org/draft/2020-12/schema","prefixItems":[true]}}})"},
      {"2020-12 declared: rewritten, dialect kept",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","items":[{}],"prefixItems":[{"type":"x"}]})",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","prefixItems":[{"type":"x"}]})"},
      {"object items unchanged", R"({"items":{"type":"string"}})", R"({"items":{"type":"string"}})"},
      {"no items text", R"({"type":"object"})", R"({"type":"object"})"},
      {"not JSON", R"({"items":)", R"({"items":)"},
  };
  // The "not JSON" row contains the text "items" on purpose: it passes the quick text search and
  // so reaches the failing parse.
  for (const Case& c : cases) EXPECT_EQ(NormalizeLegacyTupleItemsForDraft202012(c.in), c.want) << c.name;
}

// An empty want_prefix cannot be compared as a prefix, since every message starts with it; it
// stands for success and is handled apart.
TEST(ValidateToolSchemaTest, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want_prefix;  // empty: success
  };
  // Roughly in the order the checks run: extra values and syntax, the root and its type, then
  // references and keywords. The two rows with a full location also fix how paths are built,
  // including the index of a tuple element.
  const Case cases[] = {
      {"object", R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})", ""},
      {"two objects", R"({"type":"object"} {})", "invalid JSON: multiple values"},
      {"object then null", R"({"type":"object"} null)", "invalid JSON: multiple values"},
      {"object then number", R"({"type":"object"} 5)", "invalid JSON: json: cannot unmarshal number"},
      {"broken", R"({"type":)", "invalid JSON: "},
      {"array root", "[]", "root must be an object"},
      {"missing type", R"({"properties":{}})", R"(root schema must declare type "object")"},
      {"null type", R"({"type":null})", R"(root schema must declare type "object")"},
      {"array type", R"({"type":"array"})", R"(root type must be "object", got "array")"},
      {"type list", R"({"type":["object","null"]})", R"(root type must be "object", got ["object","null"])"},
      {"reference to another document", R"({"type":"object","properties":{"a":{"$ref":"other.json#/x"}}})",
       "compile schema: "},
      {"local reference",
       R"({"type":"object","$defs":{"s":{"type":"string"}},"properties":{"a":{"$ref":"#/$defs/s"}}})", ""},
      {"dangling local reference", R"({"type":"object","properties":{"a":{"$ref":"#/$defs/none"}}})",
       "compile schema: "},
      {"meta-schema reference",
       R"({"type":"object","properties":{"a":{"$ref":"http://json-schema.org/draft-07/schema#"}}})", ""},
      {"bad keyword type", R"({"type":"object","properties":{"a":{"minLength":-1}}})",
       "compile schema: #/properties/a/minLength: must be a non-negative integer"},
      {"bad nested item", R"({"type":"object","properties":{"a":{"items":[{"type":"string"},{"pattern":"("}]}}})",
       "compile schema: #/properties/a/items/1/pattern: invalid regular expression"},
      {"unknown dialect", R"({"$schema":"https://example.com/x","type":"object"})", "load schema: "},
  };
  for (const Case& c : cases) {
    Error err = ValidateToolSchema(c.in);
    if (c.want_prefix.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      // Only the start is compared, so the "broken" row does not depend on the parser's own
      // wording.
      EXPECT_TRUE(HasPrefix(err.Message(), c.want_prefix)) << c.name << ": " << err.Message();
    }
  }
}

// The inputs are chosen to reach both paths. {"description":"x"} is handled from the single parse,
// while "[3,1]" or a null type falls back to the two calls. 1e400 does not fit a double, so
// decoding fails and the text goes on unchanged.
TEST(CanonicalizeAndValidateToolSchemaTest, TheTwoCallsInOne) {
  const std::string cases[] = {
      "",
      " null ",
      "{not json",
      "[3,1]",
      R"({"type":"object"} {})",
      R"({"type":"object"} 5)",
      R"({"description":"x"})",
      R"({"type":null})",
      R"({"type":"array"})",
      R"({"type":["object","null"]})",
      R"({"type":"object","required":["b","a"],"properties":{"b":{"type":"number","maximum":1e2}}})",
      R"({"type":"object","properties":{"a":{"$ref":"#/$defs/none"}}})",
      R"({"type":"object","$defs":{"s":{"type":"string"}},"properties":{"a":{"$ref":"#/$defs/s"}}})",
      R"({"type":"object","properties":{"a":{"minLength":-1}}})",
      R"({"$schema":"https://example.com/x","type":"object"})",
      R"({"type":"object","properties":{"a":{"enum":["<b>","&a","\u00e9"],"default":1.0}},"a":1,"a":2})",
      R"({"type":"object","properties":{"n":{"type":"number","minimum":1e400}}})",
  };
  for (const std::string& in : cases) {
    const std::string canon = CanonicalizeSchema(in);
    // Validates the canonical text, not the input, because that is what the combined call promises
    // to match.
    const Error want = ValidateToolSchema(canon);
    Result<std::string> got = CanonicalizeAndValidateToolSchema(in);
    if (want) {
      // An assertion that ends the test, because the next line reads an error that a successful
      // result does not hold.
      ASSERT_FALSE(got.ok()) << in;
      EXPECT_EQ(got.error().Message(), want.Message()) << in;
    } else {
      ASSERT_TRUE(got.ok()) << in << ": " << got.error().Message();
      EXPECT_EQ(*got, canon) << in;
    }
  }
}

// The body writes "Tool 3 Function" in mixed case, which the pattern must still match.
TEST(AnnotateToolSchemaErrorTest, NamesTheTool) {
  APIError api;
  api.provider = "p";
  api.protocol = "openai";
  api.status = 400;
  api.body = "Invalid schema for Tool 3 Function: bad";
  // Wrapped once, so the APIError has to be found beneath another error.
  const Error err = api.ToError().Wrap("send");

  // Index 3 lies outside a list of two names, so the very same error must come back, not an equal
  // copy.
  EXPECT_TRUE(AnnotateToolSchemaError(err, {"a", "b"}).SameAs(err));
  // Index 3 picks the fourth name. Its tool part contains "__" itself, which shows that only the
  // first separator splits server from tool.
  Error got = AnnotateToolSchemaError(err, {"a", "b", "c", "mcp__files__read__all", "e"});
  const APIError* out = As<APIError>(got);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->tool_context,
            R"(Provider tool 3 maps to Tarnwick tool "mcp__files__read__all" (MCP server "files", tool "read__all").)");
  // The message now starts with the provider's own text instead of the "send" wrapper, as the
  // annotated error is built from the APIError.
  EXPECT_TRUE(HasPrefix(got.Message(), "p · Chat Completions: status 400"));

  // A name without the "mcp__" prefix gets the short sentence with no server.
  got = AnnotateToolSchemaError(err, {"a", "b", "c", "plain"});
  EXPECT_EQ(As<APIError>(got)->tool_context, R"(Provider tool 3 maps to Tarnwick tool "plain".)");

  // Four names make index 3 valid, so the status alone must keep this error unannotated.
  api.status = 500;
  Error server = api.ToError();
  EXPECT_TRUE(AnnotateToolSchemaError(server, {"a", "b", "c", "d"}).SameAs(server));
}

// Host names are built from the current vendor domain, so the test holds for whatever domain is
// configured.
TEST(IsMiMoEndpointTest, SubdomainsOnly) {
  const std::string domain = CurrentVendorHosts()->mimo_domain;
  EXPECT_TRUE(IsMiMoEndpoint("https://api." + domain + "/v1"));
  // Upper case in the host and an explicit port must not affect the match.
  EXPECT_TRUE(IsMiMoEndpoint("https://API." + domain + ":8443/v1"));
  EXPECT_FALSE(IsMiMoEndpoint("https://" + domain + "/v1"));
  // The host ends with the domain's text but has no dot before it, so a bare suffix comparison
  // would wrongly accept it.
  EXPECT_FALSE(IsMiMoEndpoint("https://evil" + domain + "/v1"));
  // Without a scheme the text gives no host to compare.
  EXPECT_FALSE(IsMiMoEndpoint("api." + domain));
}

}  // namespace
}  // namespace tw::provider
