// Environments and secret names kept through the real key-value store plugin, read back from
// the file it writes and by a fresh page.
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { KeyValueFile } from '$lib/ipc';
import { NativeSession } from '$lib/ipc/session';
import { EnvironmentsStore } from './environments.svelte';

let session: NativeSession;
beforeAll(() => {
	session = new NativeSession();
});
afterAll(() => session.close());

it('writes the environments to settings.json and a fresh page reads them back', async () => {
	const store = new EnvironmentsStore(new KeyValueFile('settings.json', { autoSave: true }));
	await store.loadForProject('p1');
	const env = store.add('staging');
	store.setVariables(env.id, { host: 'stg.local' });
	store.select({ source: 'project', name: 'staging' });
	await store.settled();

	const file = join(session.dataDir, readIdentifier(), 'settings.json');
	expect(existsSync(file)).toBe(true);
	const onDisk = JSON.parse(readFileSync(file, 'utf8')) as Record<string, unknown>;
	expect(onDisk['environments:p1']).toEqual([{ id: env.id, name: 'staging', variables: { host: 'stg.local' } }]);
	expect(onDisk['activeEnv:p1']).toEqual({ source: 'project', name: 'staging' });

	const fresh = new EnvironmentsStore(new KeyValueFile('settings.json', { autoSave: true }));
	await fresh.loadForProject('p1');
	expect(fresh.activeVariables).toEqual({ host: 'stg.local' });
	await fresh.dropProject('p1');
	expect(JSON.parse(readFileSync(file, 'utf8'))).toEqual({});
});

// The data folder is named by the application identifier; there is exactly one in the scratch home.
function readIdentifier(): string {
	const [name] = readdirSync(session.dataDir);
	return name!;
}
