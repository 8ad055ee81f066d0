// The processes a benchmark measures, read from /proc: a program and every process it started
// (the web view's own), their proportional memory, and the machine's load beside each figure.

import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { descendants } from '../../tests/e2e/support/desktop.mjs';

const read = (pid, file) => {
	try {
		return readFileSync(`/proc/${pid}/${file}`, 'utf8');
	} catch {
		return '';
	}
};

/** The process and everything it started, each with its command name. */
export const processTree = (pid) => [pid, ...descendants(pid)].map((p) => ({ pid: String(p), name: read(p, 'comm').trim() }));

/** The running instance of `binary` and the processes it started. */
export function appProcesses(binary) {
	const app = readdirSync('/proc')
		.filter((name) => /^\d+$/.test(name))
		.find((pid) => read(pid, 'cmdline').split('\0')[0] === binary);
	return app ? processTree(Number(app)) : [];
}

/** A field of /proc/PID/status in KiB (VmRSS, VmHWM). */
export const statusKiB = (pid, field) => Number(read(pid, 'status').match(new RegExp(`${field}:\\s+(\\d+)`))?.[1] ?? 0);

/** A field of /proc/PID/smaps_rollup in MiB (Pss, Pss_Anon). */
export const rollupMiB = (pid, field) => Number(read(pid, 'smaps_rollup').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))?.[1] ?? 0) / 1024;

/** Each process's proportional set size in MiB, and their sum. */
export function pss(processes) {
	const each = processes.map(({ pid, name }) => ({ name, mib: rollupMiB(pid, 'Pss') }));
	return { each, total: each.reduce((sum, p) => sum + p.mib, 0) };
}

export const describePss = ({ each, total }) =>
	`${total.toFixed(1)} MiB (${each.map((p) => `${p.name} ${p.mib.toFixed(1)}`).join(', ')})`;

/** The one-, five- and fifteen-minute load averages, as the kernel prints them. */
export const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

/**
 * Starts a program and hands back its process, its standard output as JSON lines and `stop`,
 * which ends it and everything it started.
 */
export function launch(command, args, env) {
	const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'ignore'] });
	const lines = [];
	const waiting = [];
	let rest = '';
	child.stdout.on('data', (chunk) => {
		rest += chunk;
		const parts = rest.split('\n');
		rest = parts.pop();
		for (const line of parts) {
			try {
				lines.push(JSON.parse(line));
			} catch {
				continue;
			}
			for (const wait of [...waiting]) wait();
		}
	});
	return {
		child,
		/** The first line `pick` answers a value for, waited for up to `ms`. */
		line(pick, ms = 30_000) {
			return new Promise((done, fail) => {
				const timer = setTimeout(() => fail(new Error(`${command} printed nothing in ${ms} ms`)), ms);
				const look = () => {
					for (const line of lines) {
						const value = pick(line);
						if (value !== undefined) {
							clearTimeout(timer);
							waiting.splice(waiting.indexOf(look), 1);
							done(value);
							return;
						}
					}
				};
				waiting.push(look);
				look();
			});
		},
		async stop() {
			const pids = [...descendants(child.pid).reverse(), child.pid];
			for (const pid of pids) {
				try {
					process.kill(pid, 'SIGTERM');
				} catch {
					// already gone
				}
			}
			if (child.exitCode === null && child.signalCode === null) await new Promise((done) => child.once('exit', done));
			child.stdout.destroy();
		}
	};
}
