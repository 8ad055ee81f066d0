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
	},
	vitePlugin: {
		// The toaster's styles come with it, the first time it mounts: as a stylesheet of its own the
		// entry document would link it at start, as it does each lazily loaded view's.
		dynamicCompileOptions: ({ filename }) => (filename.includes('/node_modules/svelte-sonner/') ? { css: 'injected' } : undefined)
	}
};

export default config;
