// The popper board simulator as a child process on a free loopback port, for browser tests that
// need a board: its address, the requests it logged and the firmware orders it received.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

// Built beside the test server: under tools/ normally, under tests/ when the tools are switched
// off. VORELIN_POPPER_SIM overrides both.
function simulatorPath() {
  if (process.env.VORELIN_POPPER_SIM) return process.env.VORELIN_POPPER_SIM;
  const build = path.resolve(path.dirname(process.env.VORELIN_TEST_SERVER), '..', '..', '..');
  const found = ['tools', 'tests'].map((d) => path.join(build, d, 'popper_sim', 'vorelin-popper-sim')).find(existsSync);
  if (!found) throw new Error(`vorelin-popper-sim not found under ${build}`);
  return found;
}

export async function startSimulator(args = []) {
  const proc = spawn(simulatorPath(), ['--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('simulator did not report its port')), 20000);
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      lines.push(line);
      const m = /^PORT (\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    proc.once('exit', (code) => reject(new Error(`simulator ended with ${code}`)));
  });
  return {
    address: `127.0.0.1:${port}`,
    // "METHOD TARGET" of every request, in order.
    requests: () => lines.map((l) => /^\S+ (\S+ \S+) -> /.exec(l)).filter(Boolean).map((m) => m[1]),
    // The firmware orders as the board received them.
    orders: () => lines.map((l) => /^\S+ perintah-ota (.*)$/.exec(l)).filter(Boolean).map((m) => m[1]),
    async status() {
      const res = await fetch(`http://127.0.0.1:${port}/status`);
      return res.json();
    },
    stop() {
      proc.kill('SIGTERM');
    },
  };
}
