// A morvane-ipc --session process with the page's side of the bridge played by the test:
// every "mcp:call" event goes to `onCall`, which answers through `mcp_reply` (or not at all).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const ipcPath = path.join(root, 'build/bin/morvane-ipc');

export class IpcSession {
  constructor() {
    this.home = mkdtempSync(path.join(tmpdir(), 'morvane-mcp-'));
    this.child = spawn(ipcPath, ['--session'], {
      env: { ...process.env, HOME: this.home, XDG_DATA_HOME: path.join(this.home, 'data') },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.waiting = [];
    this.queue = Promise.resolve();
    this.calls = [];
    this.expired = [];
    this.onCall = () => {};
    readline.createInterface({ input: this.child.stdout }).on('line', (text) => {
      const line = JSON.parse(text);
      if ('event' in line) {
        if (line.event === 'mcp:call') {
          this.calls.push(line.payload);
          this.onCall(line.payload);
        } else if (line.event === 'mcp:call-expired') {
          this.expired.push(line.payload.id);
        }
        return;
      }
      const next = this.waiting.shift();
      if (next) next(line);
    });
  }

  // One command at a time, as the session reads them.
  call(cmd, args = {}) {
    const answer = this.queue.then(
      () =>
        new Promise((resolve) => {
          this.waiting.push(resolve);
          this.child.stdin.write(JSON.stringify({ cmd, args }) + '\n');
        }),
    );
    this.queue = answer.catch(() => {});
    return answer;
  }

  reply(id, result, error) {
    return this.call('mcp_reply', { id, result: result ?? null, error: error ?? null });
  }

  async close() {
    this.child.stdin.end();
    await new Promise((resolve) => this.child.once('exit', resolve));
    rmSync(this.home, { recursive: true, force: true });
  }
}
