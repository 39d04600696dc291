#include "evidence/receipt.h"

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "evidence/effects.h"

namespace tw::evidence {
namespace {

constexpr std::string_view kWriteTools[] = {"edit_file",    "move_file",     "multi_edit",   "write_file",
                                            "delete_range", "delete_symbol", "notebook_edit"};

std::optional<json::Value> parseObject(std::string_view args) {
  Result<json::Value> v = json::Value::Parse(args);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  return *v;
}

std::string stringField(const json::Value& obj, std::string_view key) {
  std::optional<json::Value> v = obj.Find(key);
  if (!v || !v->IsString()) return "";
  return std::string(TrimSpace(v->AsString()));
}

std::optional<std::vector<std::string>> stringListField(const json::Value& obj, std::string_view key) {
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

std::vector<TodoItem> todoField(const json::Value& obj) {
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

std::vector<std::string> extractPaths(const json::Value& obj) {
  std::vector<std::string> out;
  for (std::string_view key : {"path", "file_path", "notebook_path", "source_path", "destination_path"}) {
    std::string s = stringField(obj, key);
    if (!s.empty()) out.push_back(std::move(s));
  }
  for (std::string_view key : {"paths", "file_paths"}) {
    if (auto list = stringListField(obj, key)) out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

}  // namespace

Receipt ReceiptFromToolCall(std::string_view tool_name, std::string_view args, bool success, bool read_only) {
  Receipt r;
  r.tool_name = std::string(tool_name);
  if (!args.empty()) r.args = json::RawMessage(std::string(args));
  r.success = success;
  r.mutation = ClassifyToolCall(tool_name, args, read_only).content_mutation;
  if (std::optional<json::Value> obj = parseObject(args)) {
    if (IsShellToolName(tool_name)) r.command = stringField(*obj, "command");
    if (tool_name == "task") r.profile = stringField(*obj, "profile");
    if (tool_name == "todo_write") r.todos = todoField(*obj);
    r.paths = extractPaths(*obj);
  }
  if (std::find(std::begin(kWriteTools), std::end(kWriteTools), tool_name) != std::end(kWriteTools)) {
    r.write = true;
    return r;
  }
  if (tool_name != "todo_write") {
    r.read = read_only || tool_name == "ls" || tool_name == "grep" || tool_name == "read_file";
  }
  return r;
}

std::vector<std::string> ToolCallPaths(std::string_view args) {
  std::optional<json::Value> obj = parseObject(args);
  if (!obj) return {};
  std::vector<std::string> out;
  for (const std::string& p : extractPaths(*obj)) {
    std::string t(TrimSpace(p));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tw::evidence
