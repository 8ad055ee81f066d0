// The inspector's Test button names what it runs in the words of the editor's mode.
import { render } from 'svelte/server';
import { describe, expect, it } from 'vitest';
import Inspector from './Inspector.svelte';
import { chains } from './chains.svelte';
import type { Chain, ChainNode } from './model';

const delay: ChainNode = { id: 'wait', type: 'delay', position: { x: 0, y: 0 } };
const chain: Chain = { formatVersion: 3, name: 'titled', nodes: [delay], edges: [] };

describe('the Test button of the inspector', () => {
	it.each([
		['steps', 'Run only this step against the variables collected so far'],
		['graph', 'Run this node with the current variables']
	] as const)('in %s mode is titled "%s"', (mode, title) => {
		chains.modes[chain.name] = mode;
		const markup = render(Inspector, { props: { chain, node: delay, onpick: () => {} } }).body;
		const test = markup.match(/<button[^>]*>Test<\/button>/)?.[0] ?? '';
		expect(test).toContain(`title="${title}"`);
	});
});
