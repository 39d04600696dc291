#include "secrets/structured.h"

#include "base/json.h"
#include "base/strings.h"
#include "secrets/spellings.h"

namespace tw::secrets {

namespace {

constexpr std::string_view kPlaceholderStart = "[secret:";

// One scalar token of a JSON document: [start, end) in the document.
struct Token {
  size_t start = 0;
  size_t end = 0;
  bool string = false;
};

bool numberByte(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

bool jsonSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Calls fn(token) for every string and number token of a valid document.
// Structure characters, whitespace, true, false and null form no tokens.
template <class Fn>
void jsonScalars(std::string_view doc, Fn&& fn) {
  const size_t n = doc.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(doc[i]);
    if (c == '"') {
      size_t j = i + 1;
      while (j < n && doc[j] != '"') j += doc[j] == '\\' ? 2 : 1;
      const size_t end = std::min(j + 1, n);
      fn(Token{i, end, true});
      i = end;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i + 1;
      while (j < n && numberByte(static_cast<unsigned char>(doc[j]))) ++j;
      fn(Token{i, j, false});
      i = j;
    } else {
      ++i;
    }
  }
}

// The text of a token: a string decoded (the empty text when it does not
// decode), a number as written.
std::string tokenText(std::string_view doc, const Token& t) {
  std::string_view raw = doc.substr(t.start, t.end - t.start);
  if (!t.string) return std::string(raw);
  if (raw.size() >= 2) {
    std::string_view inner = raw.substr(1, raw.size() - 2);
    if (inner.find('\\') == std::string_view::npos && ValidUTF8(inner)) return std::string(inner);
  }
  Result<json::Value> v = json::Value::Parse(raw);
  if (!v.ok() || !v->IsString()) return std::string();
  return std::string(v->AsString());
}

// A string token followed (after JSON whitespace) by ":" is a member name.
bool jsonMemberKey(std::string_view doc, const Token& t) {
  size_t i = t.end;
  while (i < doc.size() && jsonSpace(static_cast<unsigned char>(doc[i]))) ++i;
  return i < doc.size() && doc[i] == ':';
}

std::string jsonQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out += internal::JSONBody(text);
  out.push_back('"');
  return out;
}

// A byte that a secret value may hold for the escape test below: printable
// ASCII that no JSON writer has to escape.
bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

bool hexDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether an escape of doc, at any depth of JSON held in JSON strings, may
// decode to a plain byte: a \uXXXX of one or a \/, after any run of
// backslashes. Every other escape decodes to a byte that is not plain.
bool escapesMayHidePlainBytes(std::string_view doc) {
  for (size_t i = doc.find('\\'); i != std::string_view::npos; i = doc.find('\\', i)) {
    while (i < doc.size() && doc[i] == '\\') ++i;
    if (i >= doc.size()) return false;
    if (doc[i] == '/') return true;
    if (doc[i] != 'u') continue;
    if (i + 5 > doc.size()) return true;
    unsigned code = 0;
    for (size_t k = i + 1; k < i + 5; ++k) {
      const auto c = static_cast<unsigned char>(doc[k]);
      if (!hexDigit(c)) return true;
      code = code * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (code < 0x80 && plainByte(static_cast<unsigned char>(code))) return true;
    i += 5;
  }
  return false;
}

std::string projectJSON(const Mask& mask, std::string_view doc, bool strings_only) {
  if (!MayChangeJSON(mask, doc)) return std::string(doc);
  if (!json::Valid(doc)) return mask.String(doc);

  std::string out;
  bool changed = false;
  size_t copied = 0;
  jsonScalars(doc, [&](const Token& t) {
    if (strings_only && (!t.string || jsonMemberKey(doc, t))) return;
    const std::string text = tokenText(doc, t);
    std::string masked;
    if (strings_only && t.string) {
      const std::string_view trimmed = TrimSpace(text);
      if ((trimmed.starts_with('{') || trimmed.starts_with('[')) && json::Valid(text)) {
        masked = projectJSON(mask, text, false);
      } else {
        masked = mask.String(text);
      }
    } else {
      masked = mask.String(text);
    }
    if (masked == text) return;
    if (!changed) {
      out.reserve(doc.size() + 16);
      changed = true;
    }
    out.append(doc.substr(copied, t.start - copied));
    out += jsonQuoted(masked);
    copied = t.end;
  });
  if (!changed) return std::string(doc);
  out.append(doc.substr(copied));
  return out;
}

}  // namespace

bool MayChangeJSON(const Mask& mask, std::string_view doc) {
  if (!mask || doc.empty()) return false;
  if (mask.MayContain(doc)) return true;
  // Without escapes, every token decodes to bytes of the document itself.
  if (doc.find('\\') == std::string_view::npos) return false;
  // A secret of plain bytes only is spelled out in the document as it is
  // whenever a token (or JSON held in one) decodes to a text holding it,
  // unless an escape stands for one of its bytes: the escapes that decode
  // to other bytes (a line end, a quote, a \u003c) cannot be inside it.
  for (const Mask::Spelled& v : mask.Values()) {
    if (v.forms.empty()) return true;
    for (char c : v.forms.front()) {
      if (!plainByte(static_cast<unsigned char>(c))) return true;
    }
  }
  return escapesMayHidePlainBytes(doc);
}

std::string JSON(const Mask& mask, std::string_view doc) {
  return projectJSON(mask, doc, false);
}

std::string JSONStrings(const Mask& mask, std::string_view doc) {
  return projectJSON(mask, doc, true);
}

bool ContainsPlaceholderJSON(std::string_view bytes) {
  if (bytes.find(kPlaceholderStart) != std::string_view::npos) return true;
  // Only an escaped spelling can hide the marker now, and none of its
  // characters has a short escape: without a \u escape it is not there.
  if (bytes.find("\\u") == std::string_view::npos) return false;
  if (!json::Valid(bytes)) return false;
  bool found = false;
  jsonScalars(bytes, [&](const Token& t) {
    if (!found && tokenText(bytes, t).find(kPlaceholderStart) != std::string::npos) found = true;
  });
  return found;
}

Error MaskedError(const Error& original, std::string masked_text) {
  return Error::WithCauses(std::move(masked_text), {original});
}

void Projector::ApplyError(Error& e) {
  if (!e) return;
  std::string text = e.Message();
  if (!mask_.Apply(text)) return;
  e = MaskedError(e, std::move(text));
}

void Projector::ApplyRaw(json::RawMessage& raw) {
  if (raw.empty()) return;
  std::string masked = JSON(mask_, raw.str());
  if (masked != raw.str()) raw = json::RawMessage(std::move(masked));
}

void Projector::ApplyValue(json::Value& v) {
  const std::string_view raw = v.Raw();
  std::string masked = JSON(mask_, raw);
  if (masked == raw) return;
  Result<json::Value> parsed = json::Value::Parse(masked);
  if (parsed.ok()) v = *parsed;
}

}  // namespace tw::secrets
