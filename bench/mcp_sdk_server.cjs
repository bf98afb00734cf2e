// The smallest MCP server the TypeScript SDK makes: McpServer over stdio with
// one tool. bench/mcp.sh runs it beside `agent-quorvel mcp`.
// Usage: node mcp_sdk_server.cjs NPM_DIR
'use strict';
const path = require('node:path');
const { createRequire } = require('node:module');

const peer = createRequire(path.resolve(process.argv[2], 'package.json'));
const { McpServer } = peer('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = peer('@modelcontextprotocol/sdk/server/stdio.js');
const { z } = peer('zod');

const server = new McpServer({ name: 'sdk-minimal', version: '1.0.0' });
server.tool('echo', 'Echoes its text.', { text: z.string() }, async ({ text }) => ({
  content: [{ type: 'text', text }],
}));
server.connect(new StdioServerTransport());
