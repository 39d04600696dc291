#include "evidence/receipt.h"

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "base/json_skip.h"
#include "base/strings.h"
#include "evidence/effects.h"

namespace tw::evidence {
namespace {

constexpr std::string_view kWriteTools[] = {"edit_file",    "move_file",     "multi_edit",   "write_file",
                                            "delete_range", "delete_symbol", "notebook_edit"};

constexpr std::string_view kPathKeys[] = {"path", "file_path", "notebook_path", "source_path", "destination_path"};
constexpr std::string_view kPathListKeys[] = {"paths", "file_paths"};
constexpr std::string_view kReceiptKeys[] = {"command", "profile", "todos"};

// The members a reader asked for of one JSON object, parsed, by name.
class Members {
 public:
  // The value of the member named key (the last one when repeated).
  std::optional<json::Value> Find(std::string_view key) const {
    for (size_t i = members_.size(); i-- > 0;)
      if (members_[i].first == key) return members_[i].second;
    return std::nullopt;
  }
  void Add(std::string key, json::Value v) { members_.emplace_back(std::move(key), std::move(v)); }

 private:
  std::vector<std::pair<std::string, json::Value>> members_;
};

bool pathKey(std::string_view key) {
  return std::find(std::begin(kPathKeys), std::end(kPathKeys), key) != std::end(kPathKeys) ||
         std::find(std::begin(kPathListKeys), std::end(kPathListKeys), key) != std::end(kPathListKeys);
}

bool receiptKey(std::string_view key) {
  return pathKey(key) || std::find(std::begin(kReceiptKeys), std::end(kReceiptKeys), key) != std::end(kReceiptKeys);
}

// The members of the JSON object args whose names wanted accepts; nullopt
// when args is not one valid JSON object. The other members are checked but
// never decoded: the arguments of a write carry a file's whole content
// beside its path.
std::optional<Members> selectMembers(std::string_view args, bool (*wanted)(std::string_view)) {
  auto found = json::ObjectMembers(args, wanted);
  if (!found) return std::nullopt;
  Members out;
  for (auto& [key, text] : *found) {
    Result<json::Value> v = json::Value::Parse(text);
    if (!v.ok()) return std::nullopt;
    out.Add(std::move(key), std::move(*v));
  }
  return out;
}

std::string stringField(const Members& obj, std::string_view key) {
  std::optional<json::Value> v = obj.Find(key);
  if (!v || !v->IsString()) return "";
  return std::string(TrimSpace(v->AsString()));
}

std::optional<std::vector<std::string>> stringListField(const Members& obj, std::string_view key) {
  std::optional<json::Value> v = obj.Find(key);
  if (!v || !v->IsArray()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& e : v->Elements()) {
    if (!e.IsString()) return std::nullopt;
    out.emplace_back(e.AsString());
  }
  return out;
}

// The member named key: an exact match first, then one ignoring letter case.
std::optional<json::Value> findFold(const json::Value& obj, std::string_view key) {
  if (std::optional<json::Value> v = obj.Find(key)) return v;
  for (const auto& [k, v] : obj.Members())
    if (EqualFoldASCII(k, key)) return v;
  return std::nullopt;
}

std::vector<TodoItem> todoField(const Members& obj) {
  std::optional<json::Value> v = obj.Find("todos");
  std::vector<TodoItem> out;
  if (!v || !v->IsArray()) return out;
  for (const json::Value& e : v->Elements()) {
    if (!e.IsObject()) return {};
    TodoItem t;
    for (auto [key, dst] : {std::pair{"content", &t.content}, std::pair{"status", &t.status}}) {
      std::optional<json::Value> f = findFold(e, key);
      if (!f || f->IsNull()) continue;
      if (!f->IsString()) return {};
      *dst = std::string(TrimSpace(f->AsString()));
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> extractPaths(const Members& obj) {
  std::vector<std::string> out;
  for (std::string_view key : kPathKeys) {
    std::string s = stringField(obj, key);
    if (!s.empty()) out.push_back(std::move(s));
  }
  for (std::string_view key : kPathListKeys) {
    if (auto list = stringListField(obj, key)) out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

}  // namespace

std::vector<std::string> DistinctPaths(const std::vector<std::string>& paths) {
  return DistinctTrimmed(paths);
}

namespace {

// The receipt of the call without its arguments.
Receipt receiptOf(std::string_view tool_name, std::string_view args, bool success, bool read_only) {
  Receipt r;
  r.tool_name = std::string(tool_name);
  r.success = success;
  // One reading of the arguments serves the receipt's fields and the
  // classification's paths (the path members are among the receipt's).
  std::vector<std::string> named;
  if (std::optional<Members> obj = selectMembers(args, receiptKey)) {
    if (IsShellToolName(tool_name)) r.command = stringField(*obj, "command");
    if (tool_name == "task") r.profile = stringField(*obj, "profile");
    if (tool_name == "todo_write") r.todos = todoField(*obj);
    r.paths = extractPaths(*obj);
    named = DistinctPaths(r.paths);
  }
  r.mutation = ClassifyToolCall(tool_name, args, read_only, std::move(named)).content_mutation;
  if (std::find(std::begin(kWriteTools), std::end(kWriteTools), tool_name) != std::end(kWriteTools)) {
    r.write = true;
    return r;
  }
  if (tool_name != "todo_write") {
    r.read = read_only || tool_name == "ls" || tool_name == "grep" || tool_name == "read_file";
  }
  return r;
}

}  // namespace

Receipt ReceiptFromToolCall(std::string_view tool_name, std::string_view args, bool success, bool read_only) {
  Receipt r = receiptOf(tool_name, args, success, read_only);
  if (!args.empty()) r.args = json::RawMessage(std::string(args));
  return r;
}

Receipt ReceiptFromToolCall(std::string_view tool_name, const json::RawMessage& args, bool success, bool read_only) {
  Receipt r = receiptOf(tool_name, args.text().view(), success, read_only);
  r.args = args;
  return r;
}

std::vector<std::string> ToolCallPaths(std::string_view args) {
  std::optional<Members> obj = selectMembers(args, pathKey);
  if (!obj) return {};
  return DistinctPaths(extractPaths(*obj));
}

}  // namespace tw::evidence
