import { sveltekit } from '@sveltejs/kit/vite';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
	plugins: [tailwindcss(), sveltekit()],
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
