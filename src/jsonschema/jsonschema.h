#pragma once

// A JSON Schema validator for drafts 7 and 2020-12 (2019-09 is read as
// 2020-12 that still accepts tuple "items"; draft-06 as draft 7). A schema is
// compiled once and may then validate from any number of threads.
//
// What it does and does not do:
//   - references resolve only inside the document ("$ref" to a JSON pointer,
//     an "$id", an "$anchor" or a "$dynamicAnchor"); a reference to any
//     other document fails the compile with "no loader";
//   - compiling checks the keywords it knows against the meta-schema's rules
//     ("type": 5 does not compile) and compiles every "pattern" with RE2, so
//     look-around and backreferences do not compile;
//   - numbers are exact decimals, never doubles;
//   - "format" and the content keywords are annotations, never asserted;
//   - a failed validation gives a report: a tree of ValidationError whose
//     leaves are the single failed keywords with their parameters.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tw::jsonschema {

enum class Draft { kDraft7, kDraft2019_09, kDraft2020_12 };

struct CompileOptions {
  // The name of the document: references resolve against it and a "$ref"
  // to it (or to its own "$id") stays inside the document.
  std::string resource_uri = "urn:tarnwick:schema";
  // The draft of a schema without "$schema".
  Draft default_draft = Draft::kDraft2020_12;
};

// One node of a validation report.
struct ValidationError {
  // JSON pointer tokens (unescaped) of the failing value in the instance.
  std::vector<std::string> instance_location;
  // Tokens of the keyword's path from the root schema as evaluated, through
  // references ("properties", "a", "$ref", "type"); empty for the root.
  std::vector<std::string> keyword_location;
  // The failed keyword (the last token of keyword_location); empty for the
  // root and for a false schema, where no keyword failed.
  std::string keyword;
  // Parameters of the failed keyword:
  std::vector<std::string> types;       // "type": the allowed type names, in schema order
  std::vector<std::string> properties;  // "required": missing names; "additionalProperties": extra names
  std::vector<json::Value> values;      // "enum": the allowed values; "const": the one value
  std::string limit;                    // min*/max*/multipleOf/...: the schema's limit as a decimal
  std::string message;                  // a short English description
  // Nested failures (an "anyOf" whose branches all failed, the root). A
  // node without causes is a leaf: one failed keyword.
  std::vector<ValidationError> causes;
};

// The JSON pointer of tokens: each token prefixed by "/", "~" written "~0"
// and "/" written "~1"; empty for no tokens.
std::string JSONPointer(const std::vector<std::string>& tokens);

namespace internal {
struct Compiled;
}  // namespace internal

// A compiled schema. Immutable; safe to share between threads.
class Schema {
 public:
  explicit Schema(std::unique_ptr<internal::Compiled> compiled);
  ~Schema();
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  // None when instance is valid; otherwise the report, whose root has the
  // failed keywords of the root schema as causes.
  std::optional<ValidationError> Validate(const json::Value& instance) const;
  bool IsValid(const json::Value& instance) const;

 private:
  std::unique_ptr<internal::Compiled> compiled_;
};

// Compiles a schema document (an object or a boolean). Errors read
// "jsonschema: <uri>#<pointer>: <what is wrong>".
Result<std::shared_ptr<const Schema>> Compile(const json::Value& document, const CompileOptions& options = {});

}  // namespace tw::jsonschema
