import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	// No content policy here: the shell sends the page's one policy as a header.
	kit: {
		// One prerendered entry document; the shell answers every other path with it.
		adapter: adapter({ pages: 'build', assets: 'build', fallback: undefined, strict: true }),
		// Absolute asset paths, so the entry document works at any address inside the bundle.
		paths: { relative: false }
	}
};

export default config;
