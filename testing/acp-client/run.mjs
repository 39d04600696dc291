// The editor side of the Agent Client Protocol, as the protocol's own SDK
// speaks it, against an agent program:
//
//   node run.mjs <scenario> -- <agent argv...>
//
// It starts the agent with pipes for its standard input and output, talks to
// it over the SDK's ndJsonStream, and prints one JSON line per message it
// handles: {"got":"<method>","params":...} for what the agent sends,
// {"sent":"<method>","result":...} or {"sent":"<method>","error":{code,
// message}} for the answers to its own requests. Exit 0 once the scenario
// ran, 1 when it could not.

import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const args = process.argv.slice(2);
const sep = args.indexOf("--");
if (sep !== 1 || args.length < 3) {
  process.stderr.write("usage: node run.mjs <scenario> -- <agent argv...>\n");
  process.exit(2);
}
const scenario = args[0];
const agentArgv = args.slice(2);

const print = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");

const child = spawn(agentArgv[0], agentArgv.slice(1), { stdio: ["pipe", "pipe", "inherit"] });
const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));

// How the editor's terminals behave in each terminal scenario.
const terminals = {
  "terminal-timeout": { wait: "until-killed", output: { output: "partial", truncated: false } },
  "terminal-exit3": { wait: { exitCode: 3 }, output: { output: "x", truncated: false, exitStatus: { exitCode: 3 } } },
  "terminal-signal": {
    wait: { exitCode: 0, signal: "SIGTERM" },
    output: { output: "", truncated: false, exitStatus: { exitCode: 0, signal: "SIGTERM" } },
  },
  "terminal-truncated": { wait: { exitCode: 0 }, output: { output: "ok", truncated: true, exitStatus: { exitCode: 0 } } },
  "terminal-wait-status": { wait: { exitCode: 3 }, output: { output: "y", truncated: false } },
};
let killed = () => {};
const whenKilled = new Promise((resolve) => {
  killed = resolve;
});

const app = acp
  .client({ name: "tarnwick-tests" })
  .onNotification(acp.methods.client.session.update, ({ params }) => print({ got: "session/update", params }))
  .onRequest(acp.methods.client.session.requestPermission, ({ params }) => {
    print({ got: "session/request_permission", params });
    return { outcome: { outcome: "selected", optionId: "allow_once" } };
  })
  .onRequest(acp.methods.client.terminal.create, ({ params }) => {
    print({ got: "terminal/create", params });
    if (!terminals[scenario]) throw new Error("no terminal in this scenario");
    return { terminalId: "t1" };
  })
  .onRequest(acp.methods.client.terminal.waitForExit, async ({ params }) => {
    print({ got: "terminal/wait_for_exit", params });
    const t = terminals[scenario];
    if (t.wait === "until-killed") {
      await whenKilled;
      return { exitCode: null, signal: "SIGKILL" };
    }
    return t.wait;
  })
  .onRequest(acp.methods.client.terminal.kill, ({ params }) => {
    print({ got: "terminal/kill", params });
    killed();
    return {};
  })
  .onRequest(acp.methods.client.terminal.output, ({ params }) => {
    print({ got: "terminal/output", params });
    return terminals[scenario].output;
  })
  .onRequest(acp.methods.client.terminal.release, ({ params }) => {
    print({ got: "terminal/release", params });
    return {};
  })
  .onRequest(acp.methods.client.fs.readTextFile, ({ params }) => {
    print({ got: "fs/read_text_file", params });
    return { content: "from the editor" };
  })
  .onRequest(acp.methods.client.fs.writeTextFile, ({ params }) => {
    print({ got: "fs/write_text_file", params });
    return {};
  });

async function call(ctx, method, params) {
  try {
    const result = await ctx.request(method, params);
    print({ sent: method, result });
    return result;
  } catch (err) {
    print({ sent: method, error: { code: err.code, message: err.message } });
    return undefined;
  }
}

// ACP_TEST_FS=1: the editor also offers its own files.
const editorFiles = process.env.ACP_TEST_FS === "1";
const clientCapabilities = {
  fs: { readTextFile: editorFiles, writeTextFile: editorFiles },
  terminal: true,
};

async function run(ctx) {
  await call(ctx, acp.methods.agent.initialize, {
    protocolVersion: acp.PROTOCOL_VERSION,
    clientCapabilities,
    clientInfo: { name: "tarnwick-tests", version: "1" },
  });
  if (scenario === "initialize") {
    await call(ctx, acp.methods.agent.authenticate, { methodId: " tarnwick-setup " });
    await call(ctx, acp.methods.agent.authenticate, { methodId: "x" });
    return;
  }
  if (scenario === "turn") {
    await call(ctx, "_test/turn", {});
    return;
  }
  // Sessions: the agent's sessions directory comes with its own argv.
  if (scenario === "session-new-prompt") {
    const created = await call(ctx, acp.methods.agent.session.new, { cwd: process.env.ACP_TEST_CWD, mcpServers: [] });
    await call(ctx, acp.methods.agent.session.prompt, {
      sessionId: created.sessionId,
      prompt: [{ type: "text", text: "  Add   a\nlogin page " }],
    });
    await call(ctx, "session/close", { sessionId: created.sessionId });
    return;
  }
  if (scenario === "session-list") {
    await call(ctx, "session/list", {});
    return;
  }
  if (scenario === "session-delete") {
    await call(ctx, "session/delete", { sessionId: process.env.ACP_TEST_SESSION });
    await call(ctx, "session/delete", { sessionId: process.env.ACP_TEST_SESSION });
    return;
  }
  // The built program: a session on the workspace ACP_TEST_CWD, prompted
  // with ACP_TEST_PROMPT, closed, then listed.
  if (scenario === "cli-session") {
    const cwd = process.env.ACP_TEST_CWD;
    const created = await call(ctx, acp.methods.agent.session.new, { cwd, mcpServers: [] });
    if (!created) return;
    await call(ctx, acp.methods.agent.session.prompt, {
      sessionId: created.sessionId,
      prompt: [{ type: "text", text: process.env.ACP_TEST_PROMPT }],
    });
    await call(ctx, "session/close", { sessionId: created.sessionId });
    await call(ctx, "session/list", { cwd });
    return;
  }
  // Session ACP_TEST_SESSION loaded, closed and resumed; then
  // ACP_TEST_UNKNOWN (when set) loaded.
  if (scenario === "cli-load") {
    const cwd = process.env.ACP_TEST_CWD;
    const sessionId = process.env.ACP_TEST_SESSION;
    print({ mark: "load" });
    await call(ctx, "session/load", { sessionId, cwd, mcpServers: [] });
    await call(ctx, "session/close", { sessionId });
    print({ mark: "resume" });
    await call(ctx, "session/resume", { sessionId, cwd, mcpServers: [] });
    await call(ctx, "session/close", { sessionId });
    if (process.env.ACP_TEST_UNKNOWN) {
      await call(ctx, "session/load", { sessionId: process.env.ACP_TEST_UNKNOWN, cwd, mcpServers: [] });
    }
    return;
  }
  // A model switch through the session's options, then a prompt.
  if (scenario === "cli-config") {
    const cwd = process.env.ACP_TEST_CWD;
    const created = await call(ctx, acp.methods.agent.session.new, { cwd, mcpServers: [] });
    if (!created) return;
    const sessionId = created.sessionId;
    await call(ctx, "session/set_config_option", { sessionId, configId: " model ", value: process.env.ACP_TEST_MODEL });
    await call(ctx, "session/set_config_option", { sessionId, configId: "tool_approval", value: "read-only" });
    await call(ctx, "session/set_config_option", { sessionId, configId: "model", value: " x" });
    await call(ctx, acp.methods.agent.session.prompt, {
      sessionId,
      prompt: [{ type: "text", text: process.env.ACP_TEST_PROMPT }],
    });
    await call(ctx, "session/close", { sessionId });
    return;
  }
  // A prompt, then the file ACP_TEST_WRITE written with ACP_TEST_WRITE_TEXT,
  // a model switch to ACP_TEST_MODEL and a second prompt.
  if (scenario === "cli-switch") {
    const cwd = process.env.ACP_TEST_CWD;
    const created = await call(ctx, acp.methods.agent.session.new, { cwd, mcpServers: [] });
    if (!created) return;
    const sessionId = created.sessionId;
    const prompt = [{ type: "text", text: process.env.ACP_TEST_PROMPT }];
    await call(ctx, acp.methods.agent.session.prompt, { sessionId, prompt });
    writeFileSync(process.env.ACP_TEST_WRITE, process.env.ACP_TEST_WRITE_TEXT);
    await call(ctx, "session/set_config_option", { sessionId, configId: "model", value: process.env.ACP_TEST_MODEL });
    await call(ctx, acp.methods.agent.session.prompt, { sessionId, prompt });
    await call(ctx, "session/close", { sessionId });
    return;
  }
  // A prompt, a model switch to ACP_TEST_MODEL, then the file
  // ACP_TEST_WRITE written with ACP_TEST_WRITE_TEXT and a second prompt.
  if (scenario === "cli-background") {
    const cwd = process.env.ACP_TEST_CWD;
    const created = await call(ctx, acp.methods.agent.session.new, { cwd, mcpServers: [] });
    if (!created) return;
    const sessionId = created.sessionId;
    const prompt = [{ type: "text", text: process.env.ACP_TEST_PROMPT }];
    await call(ctx, acp.methods.agent.session.prompt, { sessionId, prompt });
    await call(ctx, "session/set_config_option", { sessionId, configId: "model", value: process.env.ACP_TEST_MODEL });
    print({ mark: "switched" });
    writeFileSync(process.env.ACP_TEST_WRITE, process.env.ACP_TEST_WRITE_TEXT);
    await call(ctx, acp.methods.agent.session.prompt, { sessionId, prompt });
    await call(ctx, "session/close", { sessionId });
    return;
  }
  if (scenario in terminals) {
    await call(ctx, "_test/run", { command: "make test", timeoutSeconds: scenario === "terminal-timeout" ? 2 : 0 });
    return;
  }
  throw new Error(`unknown scenario ${scenario}`);
}

try {
  await app.connectWith(stream, run);
} catch (err) {
  process.stderr.write(`run.mjs: ${err && err.stack ? err.stack : err}\n`);
  child.kill();
  process.exit(1);
}
try {
  child.stdin.end();
} catch {}
const code = await new Promise((resolve) => child.on("exit", (c, s) => resolve(s ? 128 : c)));
process.exit(code === 0 ? 0 : 1);
