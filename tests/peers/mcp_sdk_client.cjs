// Drives `agent-quorvel mcp` with the official MCP TypeScript SDK client and
// prints one JSON report of what the client saw; the C++ test judges it.
// Usage: node mcp_sdk_client.cjs NPM_DIR EXECUTABLE PROFILE HOME CONVERSATION_ID
'use strict';
const path = require('node:path');
const { createRequire } = require('node:module');

const [npmDir, executable, profile, home, conversationId] = process.argv.slice(2);
const peer = createRequire(path.resolve(npmDir, 'package.json'));
const { Client } = peer('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = peer('@modelcontextprotocol/sdk/client/stdio.js');

// What a refused request looked like to the client.
async function refusal(promise) {
  try {
    const value = await promise;
    return { resolved: value };
  } catch (e) {
    return { code: e.code, message: e.message };
  }
}

async function main() {
  const report = {};
  // The transport passes on only a handful of variables, so the agent home
  // must be handed over explicitly.
  const transport = new StdioClientTransport({
    command: executable,
    args: ['mcp', '--profile', profile],
    env: { AGENT_QUORVEL_HOME: home },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'agent-quorvel-sdk-check', version: '1.0.0' });
  await client.connect(transport);

  report.serverInfo = client.getServerVersion();
  report.capabilities = client.getServerCapabilities();
  report.instructions = client.getInstructions();

  const listed = await client.listTools();
  report.tools = listed.tools.map((t) => t.name);
  report.statusTool = listed.tools.find((t) => t.name === 'status');

  report.status = await client.callTool({ name: 'status', arguments: {} });
  report.send = await client.callTool({
    name: 'send',
    arguments: { conversation_id: conversationId, client_message_id: 'sdk-message-1', text: 'hello from the SDK' },
  });
  report.failingTool = await client.callTool({ name: 'send', arguments: {} });
  report.unknownTool = await refusal(client.callTool({ name: 'no_such_tool', arguments: {} }));
  report.setLevel = await client.setLoggingLevel('warning');
  report.badLevel = await refusal(client.request(
    { method: 'logging/setLevel', params: { level: 'loud' } },
    peer('@modelcontextprotocol/sdk/types.js').EmptyResultSchema));
  report.ping = await client.ping();

  await client.close();
  report.stderr = stderr;
  process.stdout.write(JSON.stringify(report) + '\n');
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ fatal: String(e && e.stack || e) }) + '\n');
  process.exitCode = 1;
});
