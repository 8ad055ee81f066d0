import { describe, expect, it, vi } from 'vitest';
import { defaults } from '$lib/settings/schema';
import { notifications, shouldNotify, type NotifyKind } from './notifications.svelte';

describe('shouldNotify', () => {
	const prefs = (over = {}) => ({ ...defaults(), ...over });
	it.each<[string, Partial<ReturnType<typeof defaults>>, NotifyKind, number | undefined, boolean]>([
		['a chain run with defaults', {}, 'chainRun', undefined, true],
		['anything while notifications are off', { notificationsEnabled: false }, 'update', undefined, false],
		['a kind that is off', { notifyUpdates: false }, 'update', undefined, false],
		['a long request at the threshold', { notifyLongRequestSecs: 10 }, 'longRequest', 10_000, true],
		['a long request under the threshold', { notifyLongRequestSecs: 10 }, 'longRequest', 9_999, false],
		['a long request under one second with a zero threshold', { notifyLongRequestSecs: 0 }, 'longRequest', 900, false],
		['a long request of one second with a zero threshold', { notifyLongRequestSecs: 0 }, 'longRequest', 1000, true]
	])('%s', (_name, over, kind, duration, result) => {
		expect(shouldNotify(prefs(over), kind, duration)).toBe(result);
	});
});

describe('openTarget', () => {
	it.each([
		['view:chains', ['view', 'chains', 'Chains']],
		['view:about', ['view', 'about', 'About Morvane']],
		['settings:notifications', ['settings', 'notifications']],
		['request', null],
		['elsewhere', null]
	])('%s', (target, opened) => {
		const seen: unknown[] = [];
		notifications.opener = {
			openView: vi.fn((view, title) => seen.push(['view', view, title])),
			openSettings: vi.fn((section) => seen.push(['settings', section]))
		};
		notifications.openTarget(target);
		expect(seen).toEqual(opened ? [opened] : []);
	});
});
