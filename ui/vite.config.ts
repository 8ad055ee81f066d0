import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { readFileSync } from 'node:fs';
import { relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vitest/config';

const src = fileURLToPath(new URL('./src', import.meta.url));

// The files start.css takes its utilities from: each @source path, its {a,b} choices expanded.
function startSheetSources(): Set<string> {
	const expand = (path: string): string[] => {
		const choice = /\{([^{}]*)\}/.exec(path);
		if (!choice) return [path];
		const [braces, options = ''] = choice;
		return options.split(',').flatMap((option) => expand(path.replace(braces, option)));
	};
	const sheet = readFileSync(resolve(src, 'start.css'), 'utf8');
	return new Set([...sheet.matchAll(/@source '([^']+)';/g)].flatMap(([, path = '']) => expand(path)).map((path) => resolve(src, path)));
}

// The start sheet holds the utilities of the start chunk's files only: a file added to that chunk
// and not to the sheet would draw unstyled until the workspace loads, so the build stops instead.
const startSheetCoversStart = (): Plugin => ({
	name: 'start-sheet-covers-start',
	generateBundle(_, bundle) {
		const sources = startSheetSources();
		for (const chunk of Object.values(bundle)) {
			if (chunk.type !== 'chunk' || chunk.name !== 'start') continue;
			const missing = chunk.moduleIds
				.map((id) => id.split('?')[0] ?? id)
				.filter((path) => path.startsWith(src + '/') && !path.endsWith('.css') && !sources.has(path));
			if (missing.length > 0) this.error(`src/start.css lacks an @source for these files of the start chunk: ${[...new Set(missing)].map((path) => relative(src, path)).join(', ')}`);
		}
	}
});

export default defineConfig({
	plugins: [tailwindcss(), sveltekit(), startSheetCoversStart()],
	build: {
		// The editor chunk is large by nature and loaded on first use only.
		chunkSizeWarningLimit: 5000,
		rolldownOptions: {
			checks: { pluginTimings: false },
			// What a fresh window runs before its first paint comes in one file: each module the
			// web view loads on its own costs it a request, a parse and a link. Non-ASCII characters
			// are escaped: one in a script makes the web view keep all its source at two bytes a character.
			output: { charset: 'ascii', codeSplitting: { groups: [{ name: 'start', tags: ['$initial'] }] } }
		}
	},
	test: {
		include: ['src/**/*.test.ts'],
		environment: 'node',
		// A limit for hangs, not for speed: a test's first import of the page's larger modules can
		// take past the default 5 s on a small, busy machine.
		testTimeout: 30_000,
		hookTimeout: 30_000
	}
});
