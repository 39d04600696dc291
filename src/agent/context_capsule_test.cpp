// The context capsule, the tool identity and the metadata of a fresh run.

#include "agent/context_capsule.h"

#include <gtest/gtest.h>

#include "agent/subagent_run_options.h"
#include "base/crypto.h"
#include "base/time.h"
#include "provider/provider.h"
#include "tool/builtin/session_tools.h"
#include "tool/registry.h"

namespace tw::agent {
namespace {

// Pins the prompt source rules, the exact JSON and hash of a capsule, the tool identity, and the
// metadata built from a spec. Expected JSON is spelled out as text, so a renamed key, a new key
// order or a changed omission rule fails here, while most hashes are compared with values
// recomputed from the input. The tests share no state, but the last one varies a single spec step
// by step, so the order of its steps matters.
TEST(ContextCapsuleTest, SystemPromptSource) {
  struct Case {
    std::string kind, name, prompt, want;
  };
  const std::vector<Case> cases = {
      {" skill ", " review ", "p", "profile:review"},
      {"skill", "", "p", "task-default"},
      {"skill", "   ", "p", "task-default"},
      {"task", "review", "p", "task-default"},
      {"Skill", "review", "p", "task-default"},
      {"", "", "", "task-default"},
      // The built-in read-only research prompt is never recorded as such.
      {"task", "task", "You are a read-only research sub-agent invoked by a parent coding agent. ", "task-default"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(systemPromptSource(c.kind, c.name, c.prompt), c.want) << c.kind << "/" << c.name;
  }
}

// Sets just the two string fields that are written even when empty, so the expected text shows
// that the omittable keys disappear.
TEST(ContextCapsuleTest, EncodingAndHash) {
  ContextCapsule c;
  c.SystemPromptSource = "task-default";
  c.SystemPromptHash = bytesHash("");
  std::string want =
      R"({"systemPromptSource":"task-default","systemPromptHash":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
      R"("inherited":{"standingInstructions":false,"memory":false,"parentConversation":false,"goal":false,"plannerOutput":false}})";
  EXPECT_EQ(*json::Marshal(c), want);  // no tool scope written, "inherited" always
  // Hashes the literal text and not a second encoding, which proves that Hash covers exactly these
  // bytes.
  EXPECT_EQ(c.Hash(), Sha256Hex(want));
  // A SHA-256 digest has 32 bytes, written as two hex digits each.
  EXPECT_EQ(c.Hash().size(), 64u);

  ContextCapsule d = c;
  EXPECT_EQ(d.Hash(), c.Hash());
  d.Inherited.Goal = true;
  EXPECT_NE(d.Hash(), c.Hash());
  // Starts again from the original, so the next difference comes from the tool scope alone.
  d = c;
  d.ToolScope = {"bash"};
  EXPECT_NE(d.Hash(), c.Hash());
}

TEST(ContextCapsuleTest, ToolIdentity) {
  auto [none, none_hash] = toolIdentity(nullptr, Background());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none_hash, bytesHash(""));

  tool::Registry reg;
  reg.Add(tool::builtin::NewTodoWrite());
  reg.Add(tool::builtin::NewCompress());
  auto [names, hash] = toolIdentity(&reg, Background());
  EXPECT_EQ(names, (std::vector<std::string>{"compress", "todo_write"}));
  // The expected value skips normalizeToolSchemas, so it holds only while normalization leaves the
  // encoding of these two schemas unchanged.
  EXPECT_EQ(hash, bytesHash(*json::Marshal(reg.SchemasForContext(Background()))));

  tool::Registry other;
  other.Add(tool::builtin::NewCompress());
  other.Add(tool::builtin::NewTodoWrite());
  EXPECT_EQ(toolIdentity(&other, Background()).second, hash);  // order of registration does not count
  other.Remove("todo_write");
  EXPECT_NE(toolIdentity(&other, Background()).second, hash);
}

TEST(ContextCapsuleTest, MetaFromSpec) {
  // The half second checks that fractions survive into the JSON as ".5Z", without padding zeros.
  WallTime t = *ParseRFC3339("2026-12-16T17:18:00.5Z");
  SubagentSpec run_spec;
  run_spec.Kind = " skill ";
  run_spec.Name = " review ";
  run_spec.WorkspaceRoot = " /w ";
  run_spec.ParentSession = " p1 ";
  run_spec.ParentToolCallID = "call_1";
  run_spec.SystemPrompt = " prompt ";
  run_spec.Model = " openai/gpt ";
  run_spec.Effort = "high";
  SubagentMeta m = metaFromSpec("sa_1", "running", t, t, run_spec);
  EXPECT_EQ(m.kind, "skill");
  EXPECT_EQ(m.name, "review");
  EXPECT_EQ(m.workspace_root, "/w");
  EXPECT_EQ(m.parent_session, "p1");
  EXPECT_EQ(m.model, "openai/gpt");
  EXPECT_EQ(m.system_prompt_hash, bytesHash(" prompt "));  // the untrimmed prompt
  // With no registry the optional stays unset and encodes as null, whereas the capsule drops its
  // empty scope from the JSON.
  EXPECT_FALSE(m.tool_scope.has_value());
  EXPECT_EQ(m.tool_schema_hash, bytesHash(""));
  EXPECT_EQ(m.capsule.SystemPromptSource, "profile:review");
  EXPECT_EQ(m.capsule.ToolSchemaHash, bytesHash(""));
  // Recomputed from the stored capsule, so this also shows that it reached the metadata complete.
  EXPECT_EQ(m.capsule_hash, m.capsule.Hash());
  EXPECT_TRUE(m.outcome.empty());
  EXPECT_TRUE(m.forked_from.empty());

  std::string want =
      "{\"ref\":\"sa_1\",\"createdAt\":\"2026-12-16T17:18:00.5Z\",\"updatedAt\":\"2026-12-16T17:18:00.5Z\","
      "\"status\":\"running\",\"kind\":\"skill\",\"name\":\"review\",\"workspaceRoot\":\"/w\",\"parentSession\":\"p1\","
      "\"parentToolCallId\":\"call_1\",\"systemPromptHash\":\"" +
      m.system_prompt_hash + "\",\"toolScope\":null,\"toolSchemaHash\":\"" + bytesHash("") +
      "\",\"model\":\"openai/gpt\",\"effort\":\"high\",\"capsule\":" + *json::Marshal(m.capsule) +
      ",\"capsuleHash\":\"" + m.capsule_hash + "\"}";
  EXPECT_EQ(*json::Marshal(m), want);
  SubagentMeta back;
  // The result converts to false on success. Encoding the parsed record again must give the same
  // text, including the null scope.
  ASSERT_FALSE(json::UnmarshalInto(want, back));
  EXPECT_EQ(*json::Marshal(back), want);

  // Surrounding white space of the model or the parent makes no difference;
  // another prompt does.
  SubagentSpec same = run_spec;
  same.Model = "openai/gpt";
  same.ParentSession = "p1  ";
  SubagentMeta m2 = metaFromSpec("sa_2", "running", t, t, same);
  // The refs differ, yet the capsules are equal, because the ref is kept only in the metadata.
  EXPECT_EQ(m2.capsule, m.capsule);
  EXPECT_EQ(m2.capsule_hash, m.capsule_hash);
  SubagentSpec other = run_spec;
  // Differs from the first prompt only in its surrounding spaces, which is enough to change both
  // hashes.
  other.SystemPrompt = "prompt";
  SubagentMeta m3 = metaFromSpec("sa_3", "running", t, t, other);
  EXPECT_NE(m3.system_prompt_hash, m.system_prompt_hash);
  EXPECT_NE(m3.capsule_hash, m.capsule_hash);

  // With a registry the scope is recorded in both places.
  auto reg = std::make_shared<tool::Registry>();
  reg->Add(tool::builtin::NewTodoWrite());
  // Set only now, since the copies made above depend on a spec without a registry.
  run_spec.Registry = reg;
  run_spec.ToolContext = Background();
  SubagentMeta m4 = metaFromSpec("sa_4", "running", t, t, run_spec);
  // Stops the test here if the scope is unset, as the next line dereferences it.
  ASSERT_TRUE(m4.tool_scope.has_value());
  EXPECT_EQ(*m4.tool_scope, std::vector<std::string>{"todo_write"});
  EXPECT_EQ(m4.capsule.ToolScope, std::vector<std::string>{"todo_write"});
  EXPECT_NE(m4.tool_schema_hash, bytesHash(""));
}

}  // namespace
}  // namespace tw::agent
