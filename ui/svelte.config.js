import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The entry document's inline boot script is allowed by its hash, like the framework's own
// inline start script; no other inline or foreign script runs in the window.
const appHtml = readFileSync(new URL('./src/app.html', import.meta.url), 'utf8');
const bootScript = /<script id="morvane-boot">([\s\S]*?)<\/script>/.exec(appHtml)?.[1];
if (bootScript === undefined) throw new Error('src/app.html has no boot script');
const bootHash = `sha256-${createHash('sha256').update(bootScript).digest('base64')}`;

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		// One prerendered entry document; the shell answers every other path with it.
		adapter: adapter({ pages: 'build', assets: 'build', fallback: undefined, strict: true }),
		// Absolute asset paths, so the entry document works at any address inside the bundle.
		paths: { relative: false },
		csp: {
			mode: 'hash',
			directives: {
				'default-src': ['self'],
				'script-src': ['self', bootHash],
				// The code editor and the component kit set inline styles.
				'style-src': ['self', 'unsafe-inline'],
				'img-src': ['self', 'data:', 'blob:'],
				'font-src': ['self', 'data:'],
				'worker-src': ['self'],
				'connect-src': ['self'],
				'object-src': ['none'],
				'base-uri': ['self'],
				'form-action': ['none']
			}
		}
	}
};

export default config;
