/*
 * Runs the schema validator through its public calls and the decimal type directly. Most schemas
 * and instances are written as JSON text, which parse turns into values and compile into schemas;
 * where a schema has to be refused, the test calls Compile itself, because the helper would record
 * a failure. Tables of verdicts put the same instance to IsValid and to Validate, so the boolean
 * answer and the report cannot drift apart unnoticed. Other tests read the report tree, its
 * locations and its parameters, and the last one bounds recursion. No state passes from one test
 * to another, so they may run in any order.
 */
#include "jsonschema/jsonschema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "jsonschema/decimal.h"

namespace tw::jsonschema {
namespace {

// Uses EXPECT rather than ASSERT because a fatal assertion needs a function returning void. Text
// that does not parse marks the test as failed, and the caller goes on with a default value.
json::Value parse(std::string_view text) {
  Result<json::Value> v = json::Value::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.value_or(json::Value());
}

// The draft counts only for schemas without "$schema". Gives null after recording the failure, so
// callers check the pointer with ASSERT_NE before using it.
std::shared_ptr<const Schema> compile(std::string_view text, Draft draft = Draft::kDraft2020_12) {
  CompileOptions o;
  o.default_draft = draft;
  auto s = Compile(parse(text), o);
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(s.ok()) << text << ": " << s.error().Message();
  return s.ok() ? *s : nullptr;
}

// The draft 7 files of the JSON Schema test suite, as Debian ships them.
// Left out: refRemote.json and the groups that load another document (the
// validator has no loader by design), and the optional "format" files
// ("format" is an annotation here, never asserted).
TEST(JsonSchemaSuiteTest, Draft7) {
  // The path is fixed, and a machine without the package reports a skip instead of a failure.
  const std::filesystem::path dir = "/usr/share/json-schema-test-suite/tests/draft7";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "json-schema-test-suite is not installed";
  const std::set<std::string> skipped_files = {"refRemote.json"};
  // Matched by exact description in whichever file the group appears, so a reworded description
  // upstream would bring the group back into the run.
  const std::set<std::string> skipped_groups = {
      "remote ref, containing refs itself",  // loads the draft 7 meta-schema
      "valid definition",                    // loads the draft 7 meta-schema
      "invalid definition",                  // loads the draft 7 meta-schema
  };
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  // The directory iterator does not descend, so nothing under "optional" is picked up by itself;
  // the files wanted from there are named one by one.
  files.push_back(dir / "optional" / "bignum.json");
  files.push_back(dir / "optional" / "zeroTerminatedFloats.json");
  // Directory order is unspecified; sorting gives failures the same order on each run.
  std::sort(files.begin(), files.end());
  int cases = 0;
  for (const auto& file : files) {
    if (skipped_files.count(file.filename().string())) continue;
    std::ifstream in(file);
    std::stringstream buf;
    buf << in.rdbuf();
    json::Value groups = parse(buf.str());
    for (const json::Value& group : groups.Elements()) {
      const std::string desc(group.Find("description")->AsString());
      if (skipped_groups.count(desc)) continue;
      CompileOptions o;
      // Without this, a group that has no "$schema" would be read as 2020-12, where an array under
      // "items" does not compile.
      o.default_draft = Draft::kDraft7;
      auto schema = Compile(*group.Find("schema"), o);
      // Fatal, since the schema is dereferenced below: the first group that does not compile ends
      // the whole run. Each group is compiled once and serves all its instances.
      ASSERT_TRUE(schema.ok()) << file.filename() << " / " << desc << ": " << schema.error().Message();
      for (const json::Value& t : group.Find("tests")->Elements()) {
        const bool want = t.Find("valid")->AsBool();
        const json::Value data = *t.Find("data");
        EXPECT_EQ((*schema)->IsValid(data), want)
            << file.filename() << " / " << desc << " / " << t.Find("description")->AsString();
        // Validate returns a report only for an invalid instance, hence the negation.
        EXPECT_EQ(!(*schema)->Validate(data).has_value(), want)
            << file.filename() << " / " << desc << " / " << t.Find("description")->AsString() << " (report)";
        ++cases;
      }
    }
  }
  // Guards against passing without having checked anything, for example when the directory exists
  // but is empty. Instances are counted, not expectations.
  EXPECT_GT(cases, 400);
}

struct Case {
  const char* name;
  const char* schema;
  const char* data;
  bool valid;
};

constexpr const char* kDynamic =
    R"({"$id":"https://x.test/root","$ref":"list","$defs":{"foo":{"$dynamicAnchor":"items","type":"string"},)"
    R"("list":{"$id":"list","type":"array","items":{"$dynamicRef":"#items"},)"
    R"("$defs":{"items":{"$dynamicAnchor":"items"}}}}})";

TEST(JsonSchemaTest, Draft202012Cases) {
  // The unevaluated* rows depend on which subschemas passed. In the failed-branch row the first
  // branch lacks "x", so its claim on "a" is dropped; the second branch passes and covers only
  // "b", which leaves "a" to be refused. In the contains row "a" matches and counts as evaluated,
  // so only the 1 is held against the integer schema.
  const Case cases[] = {
      {"prefixItems then items", R"({"prefixItems":[{"type":"integer"},{"type":"string"}],"items":false})",
       R"([1,"a"])", true},
      {"prefixItems extra item refused", R"({"prefixItems":[{"type":"integer"}],"items":false})", R"([1,2])", false},
      {"prefixItems wrong type", R"({"prefixItems":[{"type":"integer"}]})", R"(["x"])", false},
      {"anchor", R"({"$ref":"#num","$defs":{"n":{"$anchor":"num","type":"number"}}})", "1.5", true},
      {"anchor refuses", R"({"$ref":"#num","$defs":{"n":{"$anchor":"num","type":"number"}}})", R"("x")", false},
      {"ref with siblings applies both", R"({"$ref":"#/$defs/s","maxLength":2,"$defs":{"s":{"type":"string"}}})",
       R"("abc")", false},
      {"dependentRequired", R"({"dependentRequired":{"a":["b"]}})", R"({"a":1})", false},
      {"dependentRequired met", R"({"dependentRequired":{"a":["b"]}})", R"({"a":1,"b":2})", true},
      {"dependentSchemas", R"({"dependentSchemas":{"a":{"required":["c"]}}})", R"({"a":1})", false},
      {"unevaluatedProperties sees allOf", R"({"allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false})",
       R"({"a":1})", true},
      {"unevaluatedProperties refuses", R"({"allOf":[{"properties":{"a":true}}],"unevaluatedProperties":false})",
       R"({"a":1,"b":2})", false},
      {"unevaluatedProperties ignores failed branch",
       R"({"anyOf":[{"properties":{"a":true},"required":["x"]},{"properties":{"b":true}}],"unevaluatedProperties":false})",
       R"({"a":1,"b":2})", false},
      {"unevaluatedProperties through if/then",
       R"({"if":{"properties":{"k":{"const":1}}},"then":{"properties":{"v":true}},"unevaluatedProperties":false})",
       R"({"k":1,"v":2})", true},
      {"unevaluatedItems after prefixItems", R"({"prefixItems":[true],"unevaluatedItems":false})", "[1]", true},
      {"unevaluatedItems refuses", R"({"prefixItems":[true],"unevaluatedItems":false})", "[1,2]", false},
      {"unevaluatedItems sees contains", R"({"contains":{"type":"string"},"unevaluatedItems":{"type":"integer"}})",
       R"(["a",1])", true},
      // A true subschema evaluates nothing; the keyword that holds it does.
      {"true under allOf evaluates no item", R"({"allOf":[true],"unevaluatedItems":false})", "[1]", false},
      {"true under anyOf evaluates no item", R"({"anyOf":[true],"unevaluatedItems":false})", "[1]", false},
      {"true under oneOf evaluates no item", R"({"oneOf":[true],"unevaluatedItems":false})", "[1]", false},
      {"true under allOf evaluates no member", R"({"allOf":[true],"unevaluatedProperties":false})", R"({"a":1})",
       false},
      {"true under anyOf evaluates no member", R"({"anyOf":[true],"unevaluatedProperties":false})", R"({"a":1})",
       false},
      {"true behind $ref evaluates nothing", R"({"$ref":"#/$defs/t","$defs":{"t":true},"unevaluatedItems":false})",
       "[1]", false},
      {"true then evaluates nothing", R"({"if":true,"then":true,"unevaluatedProperties":false})", R"({"a":1})", false},
      {"true under allOf with empty array", R"({"allOf":[true],"unevaluatedItems":false})", "[]", true},
      {"items true evaluates every item", R"({"allOf":[{"items":true}],"unevaluatedItems":false})", "[1,2]", true},
      {"properties true evaluates its member", R"({"anyOf":[{"properties":{"a":true}}],"unevaluatedProperties":false})",
       R"({"a":1})", true},
      {"additionalProperties true evaluates the rest",
       R"({"allOf":[{"additionalProperties":true}],"unevaluatedProperties":false})", R"({"a":1})", true},
      {"nested unevaluatedItems true evaluates the rest",
       R"({"allOf":[{"unevaluatedItems":true}],"unevaluatedItems":false})", "[1]", true},
      {"minContains", R"({"contains":{"const":1},"minContains":2})", "[1,2,1]", true},
      {"maxContains", R"({"contains":{"const":1},"maxContains":1})", "[1,1]", false},
      {"minContains 0 allows none", R"({"contains":{"const":1},"minContains":0})", "[2]", true},
      // $dynamicRef: the list's items follow the outermost resource's anchor.
      {"dynamicRef outermost wins", kDynamic, R"(["foo",42])", false},
      {"dynamicRef outermost allows", kDynamic, R"(["foo","bar"])", true},
      {"dynamicRef default",
       R"({"$id":"https://x.test/list","type":"array","items":{"$dynamicRef":"#item"},)"
       R"("$defs":{"d":{"$dynamicAnchor":"item","type":"integer"}}})",
       R"([1,"a"])", false},
      {"dynamicRef default allows",
       R"({"$id":"https://x.test/list","type":"array","items":{"$dynamicRef":"#item"},)"
       R"("$defs":{"d":{"$dynamicAnchor":"item","type":"integer"}}})",
       R"([1,2])", true},
      // Exact numbers.
      {"1.0 is an integer", R"({"type":"integer"})", "1.0", true},
      {"0.3 is a multiple of 0.01", R"({"multipleOf":0.01})", "0.3", true},
      {"0.31 of 0.02 is not", R"({"multipleOf":0.02})", "0.31", false},
      {"big integers differ", R"({"const":9007199254740992})", "9007199254740993", false},
      {"big integers equal", R"({"enum":[9007199254740993]})", "9007199254740993.0", true},
      {"maximum exact", R"({"maximum":9007199254740992})", "9007199254740993", false},
      {"1e2 equals 100", R"({"const":100})", "1e2", true},
      {"format is not asserted", R"({"format":"email"})", R"("nope")", true},
      {"pattern with RE2", R"({"pattern":"^a+\\d$"})", R"("aaa1")", true},
  };
  for (const Case& c : cases) {
    // The name is added to failure messages inside this iteration; the expectations below would
    // not otherwise tell which row failed.
    SCOPED_TRACE(c.name);
    auto s = compile(c.schema);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->IsValid(parse(c.data)), c.valid);
    EXPECT_EQ(!s->Validate(parse(c.data)).has_value(), c.valid);
  }
}

TEST(JsonSchemaTest, RefusesBadSchemas) {
  // The error part is a substring of the message. Where it starts with a pointer, it pins the
  // place as well as the wording. The J delimiter is needed where a pattern ends in a parenthesis
  // followed by a quote, which would close a plain raw string early.
  const struct {
    const char* schema;
    const char* error_part;
  } cases[] = {
      {R"({"type":5})", "/type: must be a type name"},
      {R"({"type":["string","string"]})", "unique"},
      {R"({"minLength":-1})", "/minLength: must be a non-negative integer"},
      {R"({"minLength":1.5})", "non-negative integer"},
      {R"({"multipleOf":0})", "greater than 0"},
      {R"J({"pattern":"(?=a)"})J", "invalid regular expression"},
      {R"J({"patternProperties":{"(?<=x)":true}})J", "invalid regular expression"},
      {R"({"properties":{"a":3}})", "/properties/a: a schema must be"},
      {R"({"allOf":[]})", "non-empty array"},
      {R"({"$ref":"other.json"})", "no loader"},
      {R"({"$ref":"#/$defs/missing"})", "points at nothing"},
      {R"({"$schema":"http://example.com/mine"})", "unsupported $schema"},
      {R"({"items":[{"type":"string"}]})", "/items: must be a schema"},
      {R"({"$defs":{"x":{"type":7}}})", "/$defs/x/type"},
      {R"("x")", "a schema must be an object or a boolean"},
  };
  for (const auto& c : cases) {
    auto s = Compile(parse(c.schema));
    ASSERT_FALSE(s.ok()) << c.schema;
    EXPECT_NE(s.error().Message().find(c.error_part), std::string::npos) << s.error().Message();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(s.error().Message().rfind("jsonschema: ", 0), 0u) << s.error().Message();
  }
  // Tuple "items" is draft 7 (and 2019-09), so the same schema compiles there.
  EXPECT_TRUE(Compile(parse(R"({"items":[{"type":"string"}]})"), {"urn:x", Draft::kDraft7}).ok());
  // The options are left at their 2020-12 default, so this compiles only if the document's own
  // "$schema" takes precedence.
  EXPECT_TRUE(Compile(parse(R"({"$schema":"https://json-schema.org/draft/2019-09/schema","items":[true]})")).ok());
}

TEST(JsonSchemaTest, ReportLeavesCarryLocationsAndParameters) {
  auto s = compile(R"({"type":"object","required":["path","mode"],"additionalProperties":false,)"
                   R"("properties":{"path":{"type":"string"},"items":{"type":"array","items":{"$ref":"#/$defs/item"}},)"
                   R"("mode":{"enum":["r","w"]},"n":{"minimum":3}},)"
                   R"("$defs":{"item":{"properties":{"name":{"type":["string","null"]}}}}})");
  ASSERT_NE(s, nullptr);
  // Breaks five rules: "path" is missing, the name is a number, "x" is not in the enum, 2 is below
  // 3, and two members are not declared. The undeclared two share one error, so five causes are
  // expected, not six.
  auto report = s->Validate(parse(R"({"items":[{"name":1}],"mode":"x","n":2,"extra":true,"a/b~c":1})"));
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->keyword_location.empty());
  std::vector<const ValidationError*> leaves;
  // Takes only the root's direct causes. The count below therefore also proves that a failure
  // reached through "properties", "items" and "$ref" is not wrapped in intermediate nodes.
  for (const ValidationError& e : report->causes) leaves.push_back(&e);
  ASSERT_EQ(leaves.size(), 5u);
  EXPECT_EQ(leaves[0]->keyword, "required");
  EXPECT_EQ(leaves[0]->properties, std::vector<std::string>{"path"});
  EXPECT_EQ(JSONPointer(leaves[1]->instance_location), "/items/0/name");
  // The first "items" is the member's name under "properties", the second the keyword. After
  // "$ref" the path goes on inside the target and does not mention "$defs".
  EXPECT_EQ(JSONPointer(leaves[1]->keyword_location), "/properties/items/items/$ref/properties/name/type");
  EXPECT_EQ(leaves[1]->types, (std::vector<std::string>{"string", "null"}));
  EXPECT_EQ(leaves[2]->keyword, "enum");
  EXPECT_EQ(leaves[2]->values.size(), 2u);
  EXPECT_EQ(leaves[3]->keyword, "minimum");
  EXPECT_EQ(leaves[3]->limit, "3");
  EXPECT_EQ(leaves[4]->keyword, "additionalProperties");
  EXPECT_EQ(leaves[4]->properties, (std::vector<std::string>{"extra", "a/b~c"}));
  // "~" has to be escaped before "/" if this is done in two passes; the other way round the "~1"
  // made from the slash would become "~01".
  EXPECT_EQ(JSONPointer({"a/b~c"}), "/a~1b~0c");
}

TEST(JsonSchemaTest, AnyOfFailureNestsItsBranches) {
  auto s = compile(R"({"anyOf":[{"type":"string"},{"type":"integer","minimum":5}]})");
  ASSERT_NE(s, nullptr);
  // 3 fails the first branch by its type but passes "integer" in the second, so that branch
  // reports only its minimum of 5.
  auto report = s->Validate(parse("3"));
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->causes.size(), 1u);
  const ValidationError& any = report->causes[0];
  EXPECT_EQ(any.keyword, "anyOf");
  ASSERT_EQ(any.causes.size(), 2u);
  EXPECT_EQ(JSONPointer(any.causes[0].keyword_location), "/anyOf/0/type");
  EXPECT_EQ(JSONPointer(any.causes[1].keyword_location), "/anyOf/1/minimum");
}

TEST(JsonSchemaTest, FalseRestSchemasNameTheirKeyword) {
  const struct {
    const char* schema;
    const char* data;
    const char* keyword_location;
    std::vector<std::string> properties;
  } cases[] = {
      {R"({"prefixItems":[true],"items":false})", "[1,2,3]", "/items", {}},
      {R"({"unevaluatedItems":false})", "[1]", "/unevaluatedItems", {}},
      {R"({"properties":{"a":true},"unevaluatedProperties":false})",
       R"({"a":1,"b":2,"c":3})",
       "/unevaluatedProperties",
       {"b", "c"}},
      {R"({"properties":{"a":false}})", R"({"a":1})", "/properties/a", {}},
  };
  for (const auto& c : cases) {
    auto s = compile(c.schema);
    ASSERT_NE(s, nullptr);
    auto report = s->Validate(parse(c.data));
    ASSERT_TRUE(report.has_value()) << c.schema;
    // One cause even when several values are refused: in the first row the prefix takes 1, and
    // both 2 and 3 fall to the false "items".
    ASSERT_EQ(report->causes.size(), 1u) << c.schema;
    EXPECT_EQ(JSONPointer(report->causes[0].keyword_location), c.keyword_location);
    EXPECT_EQ(report->causes[0].properties, c.properties);
  }
  // A false schema is no keyword.
  auto s = compile(R"({"properties":{"a":false}})");
  // The location still ends in "a", but that is a member name, so the keyword stays empty. The
  // loop has already asserted that this schema and instance give one cause.
  EXPECT_EQ(s->Validate(parse(R"({"a":1})"))->causes[0].keyword, "");
}

TEST(DecimalTest, ExactArithmetic) {
  // Dereferences without a check, so it is only for text that parses; the refusals at the end call
  // Parse directly.
  auto d = [](const char* s) { return *Decimal::Parse(s); };
  EXPECT_TRUE(d("1.0").IsInteger());
  EXPECT_FALSE(d("1.5").IsInteger());
  EXPECT_TRUE(d("1e2").IsInteger());
  EXPECT_TRUE(d("0.3").IsMultipleOf(d("0.01")));
  EXPECT_TRUE(d("4.5").IsMultipleOf(d("1.5")));
  // 35 / 1.5 is 23.33..., while 4.5 / 1.5 above is exactly 3.
  EXPECT_FALSE(d("35").IsMultipleOf(d("1.5")));
  // The quotient is 10/7.
  EXPECT_TRUE(d("1e300").IsMultipleOf(d("7e299")) == false);
  EXPECT_TRUE(d("123456789012345678901234567890").IsMultipleOf(d("10")));
  // Exponents far beyond a double stay exact (a double overflowed, and its
  // parse threw; found by fuzzing).
  EXPECT_FALSE(d("7.5").IsMultipleOf(d("0.166666666662e+6666666666666666666")));
  EXPECT_TRUE(d("1e400000").IsMultipleOf(d("0.5")));
  // A power of ten leaves remainder 1 when divided by 3, whatever its exponent.
  EXPECT_FALSE(d("1e400000").IsMultipleOf(d("3")));
  EXPECT_TRUE(d("3e400000").IsMultipleOf(d("3e-400000")));
  // The quotient is 20. The next three rows have quotients below 1, of 0.1 and of 10, so the
  // direction of the exponent difference matters.
  EXPECT_TRUE(d("2e-400000").IsMultipleOf(d("1e-400001")));
  EXPECT_FALSE(d("1e-400000").IsMultipleOf(d("3e-3")));
  EXPECT_FALSE(d("1e-400000").IsMultipleOf(d("1e-399999")));
  EXPECT_TRUE(d("1e-399999").IsMultipleOf(d("1e-400000")));
  // The first number is 2 to the 53rd; as doubles both would round to the same value and compare
  // equal.
  EXPECT_LT(Compare(d("9007199254740992"), d("9007199254740993")), 0);
  EXPECT_EQ(Compare(d("-0"), d("0.000")), 0);
  EXPECT_LT(Compare(d("-2"), d("-1.5")), 0);
  // The larger leading digit loses: at a common exponent this is 10 against 9.
  EXPECT_GT(Compare(d("1e400"), d("9e399")), 0);
  // Trailing zeros of the fraction are dropped, and below a positive exponent is written out as
  // digits.
  EXPECT_EQ(d("12.50").String(), "12.5");
  EXPECT_EQ(d("1E+2").String(), "100");
  // As in JSON, a decimal point needs a digit after it.
  EXPECT_FALSE(Decimal::Parse("1.").has_value());
  EXPECT_FALSE(Decimal::Parse("abc").has_value());
}

}  // namespace
}  // namespace tw::jsonschema

namespace tw::jsonschema {
namespace {

// With n = 2, an open of "[" and no leaf this gives "[[]]".
std::string nested(std::string_view open, std::string_view leaf, std::string_view close, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  s += leaf;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

// Loops and deep documents fail cleanly instead of exhausting the stack.
TEST(JsonSchemaTest, DepthIsBounded) {
  // Each reference points at something that exists, so the loop compiles. It consumes nothing of
  // the instance, so validation can end only at a depth limit, which counts as invalid and still
  // yields a report.
  auto loop = compile(R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})");
  ASSERT_NE(loop, nullptr);
  EXPECT_FALSE(loop->IsValid(parse("1")));
  auto report = loop->Validate(parse("1"));
  ASSERT_TRUE(report.has_value());

  // 900 levels are refused and 100 accepted, so the compiler's limit lies in between. The JSON
  // parser has to accept 900 levels itself, or parse would fail the test first.
  auto deep = Compile(parse(nested(R"({"not":)", "true", "}", 900)));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().Message().find("nested deeper"), std::string::npos);
  EXPECT_TRUE(Compile(parse(nested(R"({"not":)", "true", "}", 100))).ok());

  // "#" leads back to the root, one level per nested array. By the schema alone both instances
  // would be valid, as the innermost array is empty; the 900-level one is refused purely for its
  // depth.
  auto recursive = compile(R"({"type":"array","items":{"$ref":"#"}})");
  ASSERT_NE(recursive, nullptr);
  EXPECT_TRUE(recursive->IsValid(parse(nested("[", "", "]", 50))));
  EXPECT_FALSE(recursive->IsValid(parse(nested("[", "", "]", 900))));
}

}  // namespace
}  // namespace tw::jsonschema
