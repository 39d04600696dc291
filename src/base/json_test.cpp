#include "base/json.h"
#include <gtest/gtest.h>
namespace tw::json::smoke {
enum class Color { kRed, kBlue };
void WriteJson(Writer& w, const Color& c) { w.String(c == Color::kRed ? "red" : "blue"); }
Error ReadJson(const Value& v, Color& c) { if (!v.IsString()) return TypeMismatch(v, "color"); c = v.AsString() == "red" ? Color::kRed : Color::kBlue; return Error(); }
struct Inner { int x = 0; };
TW_JSON_FIELDS(Inner, TW_JSON_FIELD(x, "x"));
struct Usage { bool unknown = false; int64_t prompt_tokens = 0; std::optional<double> temperature; std::vector<std::string> tags; RawMessage extra;
  std::map<std::string, Inner> m; std::shared_ptr<Inner> sp; std::unique_ptr<Inner> up; Color c = Color::kRed; std::vector<bool> vb; float f = 0; Value v; uint8_t u8 = 0;};
TW_JSON_FIELDS(Usage,
  TW_JSON_FIELD(unknown, "unknown", json::OmitEmpty),
  TW_JSON_FIELD(prompt_tokens, "prompt_tokens", AsString),
  TW_JSON_FIELD(temperature, "temperature", json::OmitEmpty),
  TW_JSON_FIELD(tags, "tags", json::AlwaysList),
  TW_JSON_FIELD(extra, "extra", json::OmitEmpty), TW_JSON_FIELD(m, "m"), TW_JSON_FIELD(sp, "sp"), TW_JSON_FIELD(up, "up"),
  TW_JSON_FIELD(c, "c", OmitEmpty), TW_JSON_FIELD(vb, "vb"), TW_JSON_FIELD(f, "f"), TW_JSON_FIELD(v, "v"), TW_JSON_FIELD(u8, "u8"));
TEST(Smoke, Compiles) {
  Usage u; auto s = Marshal(u); auto r = Unmarshal<Usage>("{}"); auto r2 = Unmarshal<std::vector<Usage>>("[]");
  VisitFields(u, [](std::string_view, FieldOptions, auto&) {});
  const Usage& cu = u; VisitFields(cu, [](std::string_view, FieldOptions, const auto&) {});
  (void)MarshalIndent(u, "", "  ");
}
}
