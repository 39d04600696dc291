#pragma once

// Tool parameter schemas (JSON Schema, any dialect from draft-03 to 2020-12):
// one canonical byte form so that equal schemas compare equal and requests
// are deterministic, the checks applied to schemas from MCP servers, the
// rewrite of legacy tuple "items" for vendors that validate as 2020-12, and
// naming the tool behind a provider's schema rejection.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::provider {

// The canonical schema for "no parameters": 47 bytes.
inline constexpr std::string_view kDefaultToolSchema = R"({"properties":{},"required":[],"type":"object"})";

// The resource identifier a schema is compiled under by ValidateToolSchema.
inline constexpr std::string_view kToolSchemaURI = "urn:tarnwick:tool-schema";

// The canonical form of a parameter schema: compact, members sorted by name
// (bytewise) at every level, "<", ">" and "&" escaped, numbers in their
// shortest double form; every "required" list sorted, a non-list "required"
// dropped; a top-level object gets "type":"object" when it has no type and,
// when its type is "object", empty "properties" and "required" where missing.
// Empty input and null give kDefaultToolSchema; text that is not JSON is
// returned unchanged.
std::string CanonicalizeSchema(std::string_view raw);

// Rewrites legacy tuple "items" (an array) into "prefixItems", with
// "additionalItems" becoming "items", in every part of the schema whose
// dialect is undeclared, legacy (draft-03 to 2019-09) or 2020-12; a legacy
// part that had a tuple rewritten is declared 2020-12. Returns the input
// unchanged when nothing changed or it is not JSON, else the canonical form.
std::string NormalizeLegacyTupleItemsForDraft202012(std::string_view raw);

// Whether base_url parses and its host is a subdomain of the MiMo vendor's
// API domain (the bare domain does not count).
bool IsMiMoEndpoint(std::string_view base_url);

// The checks applied to an MCP tool's schema before it is offered: one JSON
// object whose "type" is "object", that compiles as JSON Schema (draft-07
// when it declares no dialect) without loading any other document. Errors:
//   "invalid JSON: ...", "invalid JSON: multiple values",
//   "root must be an object", "root schema must declare type \"object\"",
//   "root type must be \"object\", got \"array\"" (or the member's JSON text
//   when "type" is not a text), "load schema: ...", "compile schema: ...".
Error ValidateToolSchema(std::string_view raw);

// CanonicalizeSchema(raw) once ValidateToolSchema accepts it, else that
// error: the same outcome as the two calls, from a single parse of the
// usual schema (an object of type "object"); anything else takes the two
// calls.
Result<std::string> CanonicalizeAndValidateToolSchema(std::string_view raw);

// When err holds an APIError with status 400 or 422 whose body names
// "tool <n> function" and n indexes tool_names (the tools in the order they
// were sent), a copy of that APIError whose tool context names the tool
// (and, for an "mcp__<server>__<tool>" name, its server and tool); otherwise
// err unchanged.
Error AnnotateToolSchemaError(const Error& err, const std::vector<std::string>& tool_names);

}  // namespace tw::provider
