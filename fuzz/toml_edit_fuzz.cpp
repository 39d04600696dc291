// The comment-keeping TOML line editor, against toml++. For a file that
// reads, every edit either is refused with its reason or gives a file that
// reads, in which the edited key holds the new value, every other value is
// unchanged and the comments stay (an upsert keeps all of them; the other
// edits only drop comments, never add or change one). A refusal is allowed
// only where the file already has the table (or a parent, or a table at the
// key) in a form the line rules cannot edit.
//
// Input: the TOML text, then optional NUL-separated fields: the operation
// (its first byte), the table, the key, and the value. A seed that is only a
// TOML file gets its choices from the text.

#include <toml++/toml.h>

#include <cinttypes>
#include <cstdio>
#include <optional>

#include "base/strings.h"
#include "config/toml_edit.h"
#include "config/toml_values.h"
#include "fuzz.h"

namespace tw::fuzz {
namespace {

using config::renderTOMLKeyPart;
using config::renderTOMLTablePath;

std::optional<toml::table> Parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A canonical text of a node: keys sorted, types tagged, floats exact.
void Dump(const toml::node& n, std::string& out) {
  if (const toml::table* t = n.as_table()) {
    out += "{";
    std::vector<std::string> keys;
    for (const auto& [k, v] : *t) keys.emplace_back(k.str());
    std::sort(keys.begin(), keys.end());
    for (const std::string& k : keys) {
      out += renderTOMLKeyPart(k) + "=";
      Dump(*t->get(k), out);
      out += ",";
    }
    out += "}";
  } else if (const toml::array* a = n.as_array()) {
    out += "[";
    for (const toml::node& e : *a) {
      Dump(e, out);
      out += ",";
    }
    out += "]";
  } else if (const auto* s = n.as_string()) {
    out += "s" + config::quoteTOMLString(s->get());
  } else if (const auto* i = n.as_integer()) {
    out += "i" + std::to_string(i->get());
  } else if (const auto* f = n.as_floating_point()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "f%a", f->get());
    out += buf;
  } else if (const auto* b = n.as_boolean()) {
    out += b->get() ? "true" : "false";
  } else if (const auto* d = n.as_date()) {
    out +=
        "D" + std::to_string(d->get().year) + "-" + std::to_string(d->get().month) + "-" + std::to_string(d->get().day);
  } else if (const auto* t = n.as_time()) {
    out += "T" + std::to_string(t->get().hour) + ":" + std::to_string(t->get().minute) + ":" +
           std::to_string(t->get().second) + "." + std::to_string(t->get().nanosecond);
  } else if (const auto* dt = n.as_date_time()) {
    const toml::date_time& v = dt->get();
    out += "DT" + std::to_string(v.date.year) + "-" + std::to_string(v.date.month) + "-" + std::to_string(v.date.day) +
           "T" + std::to_string(v.time.hour) + ":" + std::to_string(v.time.minute) + ":" +
           std::to_string(v.time.second) + "." + std::to_string(v.time.nanosecond);
    if (v.offset) out += "Z" + std::to_string(v.offset->minutes);
  }
}

std::string Dump(const toml::node& n) {
  std::string out;
  Dump(n, out);
  return out;
}

toml::node* At(toml::table& t, const std::vector<std::string>& path) {
  toml::node* n = &t;
  for (const std::string& p : path) {
    toml::table* tt = n ? n->as_table() : nullptr;
    n = tt ? tt->get(p) : nullptr;
  }
  return n;
}

// The table at path, created where missing; nothing when a value stands in
// the way.
toml::table* Table(toml::table& t, const std::vector<std::string>& path) {
  toml::table* cur = &t;
  for (const std::string& p : path) {
    toml::node* n = cur->get(p);
    if (n == nullptr) n = &cur->insert_or_assign(p, toml::table{}).first->second;
    cur = n->as_table();
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

void Erase(toml::table& t, const std::vector<std::string>& path) {
  if (path.empty()) return;
  std::vector<std::string> parent(path.begin(), path.end() - 1);
  if (toml::table* p = parent.empty() ? &t : (At(t, parent) ? At(t, parent)->as_table() : nullptr)) {
    p->erase(path.back());
  }
}

// Where two dumps part, for the failure message.
std::string Differ(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  const size_t from = i > 80 ? i - 80 : 0;
  return "\n  got:  ..." + Show(got.substr(from, 200)) + "\n  want: ..." + Show(want.substr(from, 200));
}

// Drops the tables left empty: a removal also takes the tables that only
// its sub-tables created.
void Prune(toml::table& t) {
  for (auto it = t.begin(); it != t.end();) {
    toml::table* sub = it->second.as_table();
    if (sub) Prune(*sub);
    it = sub && sub->empty() ? t.erase(it) : std::next(it);
  }
}

// The comments of a text, in order: from the "#" to the end of the line.
std::vector<std::string> Comments(std::string_view text) {
  std::vector<std::string> out;
  config::TOMLLexState st;
  for (const config::TOMLLineSpan& s : config::tomlLineSpans(text)) {
    const int at = config::scanTOMLLine(s.text, st);
    if (at < 0) continue;
    std::string_view c = s.text.substr(static_cast<size_t>(at));
    while (!c.empty() && (c.back() == '\n' || c.back() == '\r')) c.remove_suffix(1);
    out.emplace_back(c);
  }
  return out;
}

bool Subsequence(const std::vector<std::string>& small, const std::vector<std::string>& big) {
  size_t j = 0;
  for (const std::string& s : small) {
    while (j < big.size() && big[j] != s) ++j;
    if (j == big.size()) return false;
    ++j;
  }
  return true;
}

// Every table and array of tables of a document, as key paths.
void TablePaths(const toml::table& t, std::vector<std::string>& prefix, std::vector<std::vector<std::string>>& out) {
  for (const auto& [k, v] : t) {
    prefix.emplace_back(k.str());
    if (const toml::table* sub = v.as_table()) {
      out.push_back(prefix);
      TablePaths(*sub, prefix, out);
    } else if (const toml::array* a = v.as_array(); a && a->is_array_of_tables()) {
      out.push_back(prefix);
    }
    prefix.pop_back();
  }
}

std::vector<std::string> SplitDots(std::string_view s) {
  std::vector<std::string> out;
  for (const std::string& p : tw::Split(s, ".")) {
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

std::string ValueText(Input& in, Rng& rng) {
  std::string_view given = in.Field();
  const size_t kind = given.empty() ? rng.Below(5) : given.size() % 5;
  switch (kind) {
    case 0:
      return std::to_string(static_cast<int64_t>(rng.Next() % 2000) - 1000);
    case 1:
      return config::quoteTOMLString(given.empty() ? "v" : given);
    case 2:
      return rng.Below(2) ? "true" : "false";
    case 3:
      return "[1, \"two\", [3]]";
    default:
      return "'" +
             std::string(given.find('\'') == std::string_view::npos && given.find('\n') == std::string_view::npos
                             ? given
                             : "lit") +
             "'";
  }
}

TW_FUZZ_TARGET(toml_edit) {
  const std::string text(in.Field());
  Rng rng(text);
  const size_t op = in.empty() ? rng.Below(5) : in.Byte() % 5;
  std::string_view table_field = in.Field();
  std::string_view key_field = in.Field();
  std::string value = ValueText(in, rng);

  std::optional<toml::table> old = Parse(text);
  // The tables and keys to edit: given, or picked from the document.
  std::vector<std::vector<std::string>> tables = {{"ui"}, {"agent"}, {"desktop"}, {"plugins"}, {"t", "sub"}};
  if (old) {
    std::vector<std::string> prefix;
    TablePaths(*old, prefix, tables);
  }
  std::vector<std::string> table = SplitDots(table_field);
  if (table.empty()) table = tables[rng.Below(tables.size())];
  const std::string name = renderTOMLTablePath(table);
  std::string key(key_field);
  if (key.empty()) {
    std::vector<std::string> keys = {"theme", "x", "max_depth"};
    if (old) {
      if (toml::node* n = At(*old, table); n && n->as_table()) {
        for (const auto& [k, v] : *n->as_table()) keys.emplace_back(k.str());
      }
    }
    key = keys[rng.Below(keys.size())];
  }
  // Names are written as UTF-8; other bytes would be replaced on the way.
  for (const std::string& part : table) {
    if (!ValidUTF8(part)) return;
  }
  if (!ValidUTF8(key)) return;
  const std::string key_line = renderTOMLKeyPart(key) + " = " + value;
  std::optional<toml::table> value_doc = Parse(key_line);
  if (!value_doc || !value_doc->get(key)) return;  // a value text that does not read is no edit

  Result<std::string> edited = std::string();
  switch (op) {
    case 0:
      edited = config::upsertTOMLSectionKey(text, name, key, key_line);
      break;
    case 1:
      edited = config::replaceTOMLTopLevelField(text, key, key_line + "\n");
      break;
    case 2:
      edited = config::removeTOMLSection(text, name);
      break;
    case 3:
      edited = config::removeTOMLSectionKey(text, name, key);
      break;
    default:
      edited = config::replaceTOMLSection(text, name, "[" + name + "]\n" + key_line + "\n");
      break;
  }
  // The queries must not crash on any text.
  (void)config::tomlSectionKeyValue(text, name, key);
  (void)config::tomlBodyHasSection(text, name);
  if (!old) return;

  const std::vector<std::string> edited_path = op == 1 ? std::vector<std::string>{key} : table;
  if (!edited.ok()) {
    TW_FUZZ_CHECK(!edited.error().Message().empty(), "a refusal without a reason");
    // Refused only where the file already has the table, a parent of it or
    // the key in a form the line rules do not edit.
    bool present = false;
    for (size_t n = 1; n <= edited_path.size(); ++n) {
      present = present || At(*old, std::vector<std::string>(edited_path.begin(), edited_path.begin() + n));
    }
    TW_FUZZ_CHECK(present, "refused an edit of a table the file does not have: " + edited.error().Message());
    return;
  }
  std::optional<toml::table> now = Parse(*edited);
  TW_FUZZ_CHECK(now.has_value(), "the edit gives a file that does not read:\n" + Show(*edited));
  if (!now) return;

  // A table inside an array of tables belongs to one of its elements,
  // which the paths here do not tell apart: only the reading is checked.
  for (size_t n = 1; n < edited_path.size(); ++n) {
    toml::node* p = At(*old, std::vector<std::string>(edited_path.begin(), edited_path.begin() + n));
    if (p && !p->as_table()) return;
  }
  const toml::node& new_value = *value_doc->get(key);
  toml::table want = *old;
  const std::vector<std::string> old_comments = Comments(text);
  const std::vector<std::string> new_comments = Comments(*edited);
  switch (op) {
    case 0: {
      toml::table* t = Table(want, table);
      TW_FUZZ_CHECK(t != nullptr, "an upsert through a value succeeded");
      if (t) t->insert_or_assign(key, new_value);
      TW_FUZZ_CHECK(Dump(*now) == Dump(want), std::string("upsert: the key holds the value, the rest is unchanged") +
                                                  Differ(Dump(*now), Dump(want)) + "\nedited:\n" + Show(*edited));
      TW_FUZZ_CHECK(old_comments == new_comments, "upsert lost or changed a comment");
      break;
    }
    case 1:
      want.insert_or_assign(key, new_value);
      TW_FUZZ_CHECK(Dump(*now) == Dump(want),
                    std::string("top-level field: the key holds the value, the rest is unchanged") +
                        Differ(Dump(*now), Dump(want)) + "\nedited:\n" + Show(*edited));
      TW_FUZZ_CHECK(Subsequence(new_comments, old_comments), "top-level field added or changed a comment");
      break;
    case 2: {
      Erase(want, table);
      toml::table got = *now;
      // A table that a key line sets is not removed by the line rules; it
      // then stays as it was.
      if (At(got, table) && At(*old, table) && Dump(*At(got, table)) == Dump(*At(*old, table))) Erase(got, table);
      Prune(got);
      Prune(want);
      TW_FUZZ_CHECK(Dump(got) == Dump(want), std::string("remove table: only the table goes") +
                                                 Differ(Dump(got), Dump(want)) + "\nedited:\n" + Show(*edited));
      TW_FUZZ_CHECK(Subsequence(new_comments, old_comments), "remove table added or changed a comment");
      break;
    }
    case 3: {
      std::vector<std::string> path = table;
      path.push_back(key);
      Erase(want, path);
      toml::table got = *now;
      Prune(got);
      Prune(want);
      TW_FUZZ_CHECK(*edited == text || Dump(got) == Dump(want),
                    "remove key: only the key (and its emptied table) goes:\n" + Show(*edited));
      TW_FUZZ_CHECK(Subsequence(new_comments, old_comments), "remove key added or changed a comment");
      break;
    }
    default: {
      // The table holds the new key; what else it holds are its sub-tables,
      // unchanged; everything outside it is unchanged.
      toml::node* t = At(*now, table);
      TW_FUZZ_CHECK(t && t->as_table(), "replace table: no table");
      if (!t || !t->as_table()) break;
      const toml::node* k = t->as_table()->get(key);
      TW_FUZZ_CHECK(k && Dump(*k) == Dump(new_value), "replace table: the key does not hold the value");
      for (const auto& [sub, v] : *t->as_table()) {
        if (sub.str() == key) continue;
        std::vector<std::string> sub_path = table;
        sub_path.emplace_back(sub.str());
        const toml::node* before = At(*old, sub_path);
        TW_FUZZ_CHECK(v.as_table() && before && Dump(*before) == Dump(v),
                      "replace table: kept an entry that is no unchanged sub-table: " + std::string(sub.str()));
      }
      toml::table got = *now;
      Erase(got, table);
      Erase(want, table);
      Prune(got);
      Prune(want);
      TW_FUZZ_CHECK(Dump(got) == Dump(want), std::string("replace table: the rest is unchanged") +
                                                 Differ(Dump(got), Dump(want)) + "\nedited:\n" + Show(*edited));
      TW_FUZZ_CHECK(Subsequence(new_comments, old_comments), "replace table added or changed a comment");
      break;
    }
  }
}

}  // namespace
}  // namespace tw::fuzz
