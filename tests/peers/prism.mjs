// An OpenAPI mock tool from npm, run as an independent oracle for the mock
// server's tests: node prism.mjs PORT DESCRIPTION-FILE serves the file on
// 127.0.0.1:PORT until this process is stopped.
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const [port, file] = process.argv.slice(2);
const bin = join(dirname(fileURLToPath(import.meta.url)), 'node_modules', '.bin', 'prism');
const child = spawn(bin, ['mock', file, '-p', port, '-h', '127.0.0.1', '--errors', 'false'], {
  stdio: ['ignore', 'inherit', 'inherit'],
});
const stop = () => {
  child.kill('SIGTERM');
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
child.on('exit', (code) => process.exit(code ?? 1));
