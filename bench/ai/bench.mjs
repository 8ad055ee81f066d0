// Two costs of the AI assistant, one run each, each beside what it cannot beat:
// - the OpenAPI excerpt of one endpoint of a large document beside JSON.parse of the document
//   (goal: within 1x);
// - ai_ask relaying 20,000 small deltas from the Messages API stand-in through morvane-ipc
//   beside curl -N reading the same stream (goal: within 1.5x).
// Not a test: run it by hand after building morvane-ipc (node bench/ai/bench.mjs); it prints
// one line per cost with its ratio.

import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createRequire } from 'node:module';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const ROUNDS = 5;
const DELTAS = 20_000;
const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];

function timed(run) {
	const times = [];
	for (let i = 0; i < ROUNDS; i++) {
		const start = performance.now();
		run();
		times.push(performance.now() - start);
	}
	return median(times);
}

const scratch = mkdtempSync(join(tmpdir(), 'morvane-ai-bench-'));
try {
	// The page's excerpt code, compiled as the page's build would.
	const ts = createRequire(join(root, 'ui', 'package.json'))('typescript');
	const source = readFileSync(join(root, 'ui', 'src', 'lib', 'ai', 'subset.ts'), 'utf8');
	const compiled = join(scratch, 'subset.mjs');
	writeFileSync(compiled, ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } }).outputText);
	const { openApiSubset } = await import(pathToFileURL(compiled).href);
	const text = readFileSync(join(root, '..', 'shared', 'testdata', 'openapi', 'twilio_api_v2010.json'), 'utf8');
	const doc = JSON.parse(text);
	const base = doc.servers?.[0]?.url?.replace(/\/+$/, '') ?? '{{baseUrl}}';
	const [path] = Object.entries(doc.paths).find(([, item]) => item.post);
	const id = `POST ${base}${path.replace(/\{/g, '{{').replace(/\}/g, '}}')}`;
	const parse = timed(() => JSON.parse(text));
	const subset = timed(() => JSON.stringify(openApiSubset(doc, new Set([id])), null, 2));
	console.log(`openApiSubset of ${id.slice(0, 60)}: ${subset.toFixed(2)} ms, JSON.parse of ${(text.length / 1e6).toFixed(1)} MB: ${parse.toFixed(2)} ms, ratio ${(subset / parse).toFixed(2)}x (goal 1x)`);

	// The stream relayed through the IPC tool beside curl reading it bare.
	const standin = spawn('node', [join(root, 'tests', 'peers', 'anthropic-standin.mjs'), '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
	const port = await new Promise((done) => standin.stdout.once('data', (chunk) => done(String(chunk).trim())));
	const origin = `http://127.0.0.1:${port}`;
	const env = { ...process.env, HOME: scratch, XDG_DATA_HOME: join(scratch, 'data'), MORVANE_TEST_ANTHROPIC_URL: origin };
	const ipc = join(root, 'build', 'bin', 'morvane-ipc');
	const model = `many:${DELTAS}`;
	try {
		execFileSync(ipc, ['ai_key_set', JSON.stringify({ value: 'sk-standin' })], { env });
		const body = JSON.stringify({ model, max_tokens: 8192, stream: true, system: 's', messages: [{ role: 'user', content: 'q' }] });
		const curl = timed(() =>
			execFileSync('curl', ['-sN', '-X', 'POST', `${origin}/v1/messages`, '-H', 'x-api-key: sk-standin', '-H', 'anthropic-version: 2023-06-01', '-H', 'content-type: application/json', '--data-binary', body], { maxBuffer: 1 << 30 })
		);
		let text = '';
		const relayed = timed(() => {
			const out = execFileSync(ipc, ['ai_ask', JSON.stringify({ model, question: 'q' })], { env, maxBuffer: 1 << 30 });
			// The deltas of one read come as one message.
			text = String(out).split('\n').filter((l) => l.startsWith('{"channel":{"type":"delta"')).map((l) => JSON.parse(l).channel.text).join('');
		});
		if (!text.endsWith(`t${DELTAS - 1} `)) throw new Error(`ai_ask did not relay all ${DELTAS} deltas`);
		console.log(`ai_ask relaying ${DELTAS} deltas: ${relayed.toFixed(1)} ms, curl -N: ${curl.toFixed(1)} ms, ratio ${(relayed / curl).toFixed(2)}x (goal 1.5x)`);
	} finally {
		standin.kill();
	}
} finally {
	rmSync(scratch, { recursive: true, force: true });
}
