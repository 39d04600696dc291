/*
 * Checks JSON arguments against a tool's schema and turns failures into a short list of bounded
 * texts. A call is normalised, its schema is fingerprinted and looked up in a shared cache, and a
 * miss compiles it. The validator's error tree is then flattened to its leaves, and the tool's own
 * checks fill the places left. Problems with the schema travel in the error field, problems with
 * the arguments in the violations. The cache is the only changing state, guarded by a
 * reader-writer lock beside an atomic counter.
 */
#include "tool/validate.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/crypto.h"
#include "base/strings.h"
#include "jsonschema/jsonschema.h"

namespace tw::tool {
namespace {

constexpr size_t kMaxValueBytes = 256;
constexpr size_t kMaxListBytes = 512;

// Holds either a schema or an error. Failures are cached too, so a bad schema is not compiled
// again on each call.
struct CompileOutcome {
  std::shared_ptr<const jsonschema::Schema> schema;
  Error error;
};

// The process-wide cache: fingerprint -> outcome; the first stored outcome
// wins, entries leave only through InvalidateArgumentSchemas.
struct SchemaCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const CompileOutcome>> entries;  // guarded by mu
  std::atomic<uint64_t> compiles{0};
};

SchemaCache& cache() {
  // Allocated once and not deleted, so threads still validating during process exit do not meet a
  // destroyed cache.
  static auto* c = new SchemaCache();
  return *c;
}

// The end of the first JSON value in text starting at start (which is not
// white space); text.size() when it runs to the end.
size_t firstValueEnd(std::string_view text, size_t start) {
  size_t i = start;
  if (i >= text.size()) return i;
  char c = text[i];
  if (c == '{' || c == '[' || c == '"') {
    // Depth counts braces and brackets together without pairing their kinds; the caller parses the
    // slice to learn whether it is valid.
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      char ch = text[i];
      if (in_string) {
        if (ch == '\\') {
          // Skips the escaped character, so that \" does not end the string.
          ++i;
        } else if (ch == '"') {
          in_string = false;
          // At depth 0 the string is itself the whole value; deeper, it is only a part of one.
          if (depth == 0) return i + 1;
        }
      } else if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != '{' && text[i] != '[' &&
         text[i] != '"') {
    ++i;
  }
  return i;
}

std::shared_ptr<const CompileOutcome> compileSchema(std::string_view schema, const std::string& fingerprint) {
  cache().compiles.fetch_add(1, std::memory_order_relaxed);
  auto out = std::make_shared<CompileOutcome>();
  size_t start = 0;
  while (start < schema.size() && std::isspace(static_cast<unsigned char>(schema[start]))) ++start;
  Result<json::Value> doc = json::Value::Parse(schema);
  if (!doc.ok()) {
    // Tells a valid value followed by more text from broken JSON. For "{} {}" the first value ends
    // at 2 of 5 bytes and "{}" parses alone, so the message is "multiple values".
    const size_t end = firstValueEnd(schema, start);
    if (end < schema.size() && json::Value::Parse(schema.substr(start, end - start)).ok()) {
      out->error = Error::New("invalid JSON schema: multiple values");
    } else {
      out->error = Errorf("invalid JSON schema: %w", doc.error());
    }
    return out;
  }
  if (!doc->IsObject()) {
    out->error = Error::New("JSON schema root must be an object");
    return out;
  }
  jsonschema::CompileOptions opts;
  opts.resource_uri = "urn:tarnwick:argument-schema:" + fingerprint;
  opts.default_draft = jsonschema::Draft::kDraft2020_12;
  auto compiled = jsonschema::Compile(*doc, opts);
  // A schema that names no draft gets a second try as draft 7 when 2020-12 rejects it. One with
  // "$schema" has stated its draft, so its first error stands.
  if (!compiled.ok() && !doc->Find("$schema")) {
    opts.default_draft = jsonschema::Draft::kDraft7;
    compiled = jsonschema::Compile(*doc, opts);
  }
  if (!compiled.ok()) {
    out->error = Errorf("compile JSON schema: %w", compiled.error());
    return out;
  }
  out->schema = std::move(compiled).value();
  return out;
}

std::shared_ptr<const CompileOutcome> lookup(std::string_view schema, const std::string& fingerprint) {
  SchemaCache& c = cache();
  {
    std::shared_lock lock(c.mu);
    if (auto it = c.entries.find(fingerprint); it != c.entries.end()) return it->second;
  }
  // Compiling happens with no lock held, so slow schemas do not stall other lookups. Two threads
  // may compile the same schema at once; emplace keeps the first stored outcome and both return
  // it.
  std::shared_ptr<const CompileOutcome> made = compileSchema(schema, fingerprint);
  std::unique_lock lock(c.mu);
  return c.entries.emplace(fingerprint, std::move(made)).first->second;
}

std::string cut(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  // Leaves room for the three dots, so the result is exactly limit bytes long; limit must be at
  // least 3.
  text.resize(limit - 3);
  return text + "...";
}

std::string boundedValue(const json::Value& v) {
  Result<std::string> text = json::Marshal(v);
  if (!text.ok()) return "declared schema value";
  return cut(std::move(text).value(), kMaxValueBytes);
}

std::string boundedList(const std::vector<json::Value>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += boundedValue(values[i]);
    // Stops early, since anything further would be cut anyway. Two values of 256 bytes with the
    // separator make 514, which is then cut to 509 bytes plus the dots.
    if (out.size() >= kMaxListBytes) break;
  }
  return cut(std::move(out), kMaxListBytes);
}

std::string expectedText(const jsonschema::ValidationError& e) {
  const std::string& k = e.keyword;
  if (k == "type") return Join(e.types, " or ");
  if (k == "required") return "required properties: " + Join(e.properties, ", ");
  // Without property names there is nothing to tell the model to remove, so the generic text at
  // the end is used.
  if (k == "additionalProperties" && !e.properties.empty()) {
    return "only declared properties; remove: " + Join(e.properties, ", ");
  }
  if (k == "enum") return "one of: " + boundedList(e.values);
  if (k == "const" && !e.values.empty()) return "constant: " + boundedValue(e.values[0]);
  if (k == "minItems") return "at least " + e.limit + " items";
  if (k == "maxItems") return "at most " + e.limit + " items";
  if (k == "minProperties") return "at least " + e.limit + " properties";
  if (k == "maxProperties") return "at most " + e.limit + " properties";
  return "value satisfying " + (k.empty() ? std::string("the schema") : k);
}

void collectLeaves(const jsonschema::ValidationError& e, std::vector<ArgumentViolation>& out) {
  if (out.size() >= kMaxArgumentViolations) return;
  // Only errors without causes are reported, as they name the concrete failure; their parents
  // merely group them. The walk is depth first and stops once the list is full.
  if (e.causes.empty()) {
    out.push_back(ArgumentViolation{jsonschema::JSONPointer(e.instance_location),
                                    e.keyword.empty() ? "schema" : e.keyword, expectedText(e)});
    return;
  }
  for (const jsonschema::ValidationError& c : e.causes) {
    collectLeaves(c, out);
    if (out.size() >= kMaxArgumentViolations) return;
  }
}

const ArgumentViolation kUnknownViolation{"", "schema", "arguments satisfying the tool schema"};

}  // namespace

std::string_view NormalizedArguments(std::string_view arguments) {
  std::string_view t = TrimSpace(arguments);
  if (t.empty() || t == "null") return "{}";
  return t;
}

std::string NormalizeArguments(std::string_view arguments) {
  return std::string(NormalizedArguments(arguments));
}

std::string SchemaFingerprint(std::string_view schema) {
  // Trimming makes schemas that differ only in surrounding white space share one cache entry.
  return Sha256Hex(TrimSpace(schema));
}

void InvalidateArgumentSchemas(const std::vector<std::string>& fingerprints) {
  SchemaCache& c = cache();
  // Calls already validating keep their outcome through their own shared_ptr, so erasing here does
  // not pull it from under them.
  std::unique_lock lock(c.mu);
  for (const std::string& f : fingerprints) {
    if (!f.empty()) c.entries.erase(f);
  }
}

uint64_t ArgumentSchemaCompileCount() {
  return cache().compiles.load(std::memory_order_relaxed);
}

// The value is parsed as given. Callers that want empty text to count as "{}" must normalise
// first, as ValidateArguments does; otherwise it gives a "json" violation.
ArgumentValidation ValidateJSONSchemaValue(std::string_view schema, std::string_view value) {
  ArgumentValidation out;
  std::string_view trimmed = TrimSpace(schema);
  out.fingerprint = SchemaFingerprint(trimmed);
  std::shared_ptr<const CompileOutcome> outcome = lookup(trimmed, out.fingerprint);
  // The schema pointer is set only when there is no error, so this check must come before its use
  // below.
  if (outcome->error) {
    out.error = outcome->error;
    return out;
  }
  Result<json::Value> v = json::Value::Parse(value);
  if (!v.ok()) {
    out.violations.push_back(ArgumentViolation{"", "json", "one valid JSON object"});
    return out;
  }
  std::optional<jsonschema::ValidationError> report = outcome->schema->Validate(*v);
  if (!report) return out;
  collectLeaves(*report, out.violations);
  if (out.violations.empty()) out.violations.push_back(kUnknownViolation);
  return out;
}

ArgumentValidation ValidateArguments(const ToolPtr& tool, std::string_view arguments) {
  if (!tool) {
    ArgumentValidation out;
    out.error = Error::New("argument validation target is nil");
    return out;
  }
  const std::string_view args = NormalizedArguments(arguments);
  ArgumentValidation out = ValidateJSONSchemaValue(tool->Schema(), args);
  if (!out.error) {
    // The tool's own checks run even after schema violations, while there is room. With 6 from the
    // schema and 5 of its own, the first 2 are kept.
    if (const auto* own = Ability<ArgumentValidator>(tool);
        own != nullptr && out.violations.size() < kMaxArgumentViolations) {
      for (ArgumentViolation& v : own->ValidateArguments(args)) {
        if (out.violations.size() >= kMaxArgumentViolations) break;
        out.violations.push_back(std::move(v));
      }
    }
  } else if (Ability<MCPMetadata>(tool) != nullptr) {
    // Clearing the error lets a call to an MCP tool proceed despite an unusable schema, with
    // skipped recording that nothing was checked. Other tools keep the error.
    out.error = Error();
    out.skipped = true;
  }
  return out;
}

TW_JSON_DEFINE(ArgumentViolation);

}  // namespace tw::tool
