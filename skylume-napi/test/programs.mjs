// Runs a program to its end for the tests that drive child processes (ffmpeg, node on an example).
import { spawn } from 'node:child_process';

// Resolves with { status, stdout, stderr } once `cmd` has exited; `env` is added to this process's
// environment; rejects only when the program cannot be started.
export function runProgram(cmd, args, { env = {}, cwd } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { cwd, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout, stderr }));
  });
}
