// The client under test of the MCP conformance suite: the built tarnwick,
// driven per scenario as a user would. The suite starts a scenario's server
// and runs this script with the server's URL as its last argument and the
// scenario's name in MCP_CONFORMANCE_SCENARIO.
//
// In a temporary home the server is a configured HTTP MCP server; where the
// scenario signs in, `tarnwick mcp auth` runs first with a stand-in for the
// system opener (`xdg-open` on PATH) that follows the authorization redirect
// to the callback with curl. Then `tarnwick run` talks to a scripted model
// served here on 127.0.0.1, which calls the scenario's tool through
// use_capability. A run whose tool answer sends the user to
// `tarnwick mcp auth` (a server that asks for a wider scope) is followed by
// that sign-in and one more run, as a user would do.
//
// TARNWICK_BIN names the program (default: tarnwick on PATH).

import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

const serverURL = process.argv[process.argv.length - 1];
const scenario = process.env.MCP_CONFORMANCE_SCENARIO ?? "";
const bin = process.env.TARNWICK_BIN || "tarnwick";
const serverName = "conf";

// The tool each scenario's server offers, and the arguments it takes.
const tools = {
  initialize: null,
  tools_call: { name: "add_numbers", args: { a: 2, b: 3 } },
  "sse-retry": { name: "test_reconnection", args: {} },
  "elicitation-sep1034-client-defaults": { name: "test_client_elicitation_defaults", args: {} },
};
const tool = scenario in tools ? tools[scenario] : { name: "test-tool", args: {} };
const signsIn = scenario.startsWith("auth/");

// The scripted model: calls the tool (again while the answer asks to retry
// it, as a tool list still loading does), then ends the turn. A scenario
// without a tool has the server connected instead.
let sentToAuth = false;
function nextTurn(messages) {
  const results = messages.filter((m) => m.role === "tool");
  const last = results.length ? String(results[results.length - 1].content ?? "") : "";
  if (last.includes(`tarnwick mcp auth ${serverName}`)) sentToAuth = true;
  if (last) process.stdout.write(`tool answer: ${last}\n`);
  const wantsRetry = /retry/i.test(last) && !last.includes("tarnwick mcp auth");
  if (results.length === 0 || (wantsRetry && results.length < 20)) {
    const args = tool
      ? { action: "call", capability_id: `mcp-tool:${serverName}/${tool.name}`, arguments: tool.args }
      : { action: "call", capability_id: `mcp-server:${serverName}` };
    return {
      tool_calls: [
        {
          index: 0,
          id: `call_${results.length}`,
          type: "function",
          function: { name: "use_capability", arguments: JSON.stringify(args) },
        },
      ],
    };
  }
  return { content: "Done." };
}

function startModel() {
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      let messages = [];
      try {
        messages = JSON.parse(body).messages ?? [];
      } catch {
        // Not a chat request: answered as an empty turn below.
      }
      const delta = nextTurn(messages);
      const chunk = {
        choices: [{ index: 0, delta, finish_reason: delta.tool_calls ? "tool_calls" : "stop" }],
        usage: { prompt_tokens: 10, completion_tokens: 1, total_tokens: 11 },
      };
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.end(`data: ${JSON.stringify(chunk)}\n\ndata: [DONE]\n\n`);
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

function run(args, env, cwd) {
  return new Promise((resolve) => {
    const child = spawn(bin, args, { env, cwd, stdio: ["ignore", "pipe", "pipe"] });
    child.stdout.on("data", (d) => process.stdout.write(d));
    child.stderr.on("data", (d) => process.stderr.write(d));
    child.on("error", (err) => {
      process.stderr.write(`cannot start ${bin}: ${err.message}\n`);
      resolve(127);
    });
    child.on("close", (code) => resolve(code ?? 1));
  });
}

const root = mkdtempSync(join(tmpdir(), "tw-conformance-"));
const model = await startModel();
let code = 1;
try {
  const home = join(root, "home");
  const data = join(home, ".tarnwick");
  const ws = join(root, "ws");
  const opener = join(root, "bin");
  for (const d of [data, join(root, "state"), join(root, "cache"), ws, opener]) mkdirSync(d, { recursive: true });
  writeFileSync(
    join(data, "config.toml"),
    `default_model = "acme"\n[environment]\nenabled = false\n` +
      `[[plugins]]\nname = "${serverName}"\ntype = "http"\nurl = ${JSON.stringify(serverURL)}\n` +
      `[[providers]]\nname = "acme"\nkind = "openai"\nbase_url = "http://127.0.0.1:${model.address().port}/v1"\n` +
      `models = ["m"]\napi_key_env = "ACME_API_KEY"\n`,
    { mode: 0o600 },
  );
  writeFileSync(join(data, ".env"), "ACME_API_KEY=k\n", { mode: 0o600 });
  writeFileSync(join(opener, "xdg-open"), '#!/bin/sh\nexec curl -s -L -o /dev/null "$1"\n');
  chmodSync(join(opener, "xdg-open"), 0o755);
  const env = {
    ...process.env,
    HOME: home,
    TARNWICK_HOME: data,
    TARNWICK_STATE_HOME: join(root, "state"),
    TARNWICK_CACHE_HOME: join(root, "cache"),
    TARNWICK_TELEMETRY: "off",
    PATH: `${opener}:${process.env.PATH ?? "/usr/bin:/bin"}`,
  };
  if (signsIn) {
    code = await run(["mcp", "auth", serverName], env, ws);
    if (code !== 0) throw new Error(`tarnwick mcp auth ${serverName} exited ${code}`);
  }
  // A person signs in again when told to, but not endlessly: three sign-ins
  // in all.
  for (let signIns = signsIn ? 1 : 0; ; ++signIns) {
    sentToAuth = false;
    code = await run(["run", "Use the conformance server"], env, ws);
    if (!sentToAuth || signIns >= 3) break;
    code = await run(["mcp", "auth", serverName], env, ws);
    if (code !== 0) break;
  }
} catch (err) {
  process.stderr.write(`${err.message}\n`);
} finally {
  model.close();
  rmSync(root, { recursive: true, force: true });
}
process.exit(code);
