// Times one MCP stdio server as a host meets it: spawn to the initialize
// answer, then to the tools/list answer, over fresh processes; then ping round
// trips on one connection. Prints one JSON line of microsecond figures.
// Usage: node mcp_driver.cjs RUNS PINGS COMMAND [ARGS...]
'use strict';
const { spawn } = require('node:child_process');

const [runs, pings] = process.argv.slice(2, 4).map(Number);
const [command, ...args] = process.argv.slice(4);

const initialize = JSON.stringify({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
}) + '\n';
const initialized = JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n';
const list = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' }) + '\n';
const ping = (id) => JSON.stringify({ jsonrpc: '2.0', id, method: 'ping' }) + '\n';
const nowUs = () => Number(process.hrtime.bigint() / 1000n);

// A started server and a way to wait for its next answer line with an id.
function start() {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  let buffer = '';
  const waiting = [];
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    let nl;
    while ((nl = buffer.indexOf('\n')) >= 0) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      const msg = JSON.parse(line);
      if (msg.id === undefined) continue;  // notices
      if (msg.error) throw new Error(`${command}: ${line}`);
      waiting.shift()(msg);
    }
  });
  let exited = false;
  child.on('exit', (code) => {
    exited = true;
    if (waiting.length > 0) {
      console.error(`${command} ended (status ${code}) before answering`);
      process.exit(1);
    }
  });
  const answer = () => new Promise((resolve) => {
    if (exited) {
      console.error(`${command} has ended`);
      process.exit(1);
    }
    waiting.push(resolve);
  });
  const stop = () => new Promise((resolve) => {
    if (exited) return resolve();
    child.on('exit', resolve);
    child.stdin.end();
  });
  return { child, answer, stop };
}

async function main() {
  const init = [];
  const listed = [];
  for (let i = 0; i < runs; i++) {
    const t0 = nowUs();
    const s = start();
    const a = s.answer();
    s.child.stdin.write(initialize);
    await a;
    const t1 = nowUs();
    const b = s.answer();
    s.child.stdin.write(initialized + list);
    await b;
    const t2 = nowUs();
    init.push(t1 - t0);
    listed.push(t2 - t0);
    await s.stop();
  }
  const s = start();
  const a = s.answer();
  s.child.stdin.write(initialize + initialized);
  await a;
  const p0 = nowUs();
  for (let id = 10; id < 10 + pings; id++) {
    const r = s.answer();
    s.child.stdin.write(ping(id));
    await r;
  }
  const pingUs = nowUs() - p0;
  await s.stop();
  const median = (xs) => {
    const v = [...xs].sort((x, y) => x - y);
    const m = v.length >> 1;
    return v.length % 2 ? v[m] : Math.round((v[m - 1] + v[m]) / 2);
  };
  process.stdout.write(JSON.stringify({ init_us: median(init), list_us: median(listed), ping_us: pingUs }) + '\n');
}

main().catch((e) => { console.error(e); process.exit(1); });
