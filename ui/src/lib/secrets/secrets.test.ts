import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeNative } from '$lib/ipc/fake';
import { cyrb53, fingerprintOf, maskPreview, scanDocument } from './scanner';
import { SecretReviewStore, foundMessage, importedMessage, requestsHolding, type ReviewFinding, type ScanOnSaveDeps } from './review.svelte';

// Built from parts so the fixtures do not read as live credentials to repository scanners.
const AWS = 'AKIA' + 'IOSFODNN7EXAMPLE';
const GITHUB = 'ghp' + '_' + 'a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8';
const SLACK = 'xox' + 'b-1234567890-abcdefghij';
const STRIPE = 'sk_' + 'test_' + '4eC39HqLyjWDarjtT1zdp7dc';
const JWT = 'eyJhbGciOiJIUzI1NiJ9' + '.eyJzdWIiOiIxMjM0NTY3ODkwIn0' + '.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U';

it.each([
	['0123456789', '••••••••••'],
	['0123456789A', '0123•••789A'],
	['x'.repeat(40), 'xxxx' + '•'.repeat(20) + 'xxxx']
])('preview of %s', (text, preview) => {
	expect(maskPreview(text)).toBe(preview);
});

let native: FakeNative;
beforeEach(() => {
	native = new FakeNative();
});

it('fingerprints with the published cyrb53, by field path and kind only', async () => {
	expect(cyrb53('a')).toBe(7929297801672961);
	expect(fingerprintOf('requests[0].url', 'email')).toBe(cyrb53('requests[0].url::email').toString(36));
	const [one] = await scanDocument({ a: 'x@example.com' });
	const [other] = await scanDocument({ a: 'y@example.org' });
	expect(one!.fingerprint).toBe(other!.fingerprint);
});

describe('scanDocument', () => {
	it('finds what the native rule finds, at its path with a masked preview, in one question', async () => {
		const [finding, ...rest] = await scanDocument({ requests: [{ headers: { Authorization: `Bearer ${JWT}`, Accept: 'text/plain' } }] });
		expect(rest).toEqual([]);
		expect(finding).toMatchObject({ kind: 'authScheme', fieldPath: 'requests[0].headers.Authorization', preview: `eyJh${'•'.repeat(20)}sR8U`, match: JWT });
		expect(native.argsOf('credential_spans')).toEqual([{ texts: [`Bearer ${JWT}`, 'text/plain'], names: ['Authorization', 'Accept'] }]);
	});

	it('names a card number by its digits, however they were grouped', async () => {
		native.on('credential_spans', ({ texts }) => ({ spans: (texts as string[]).map(() => [{ at: 5, length: 19, kind: 'creditCardLike' }]), random: [false], names: [] }));
		const [finding] = await scanDocument({ note: 'card 4111-1111-1111-1111' });
		expect([finding!.kind, finding!.match, finding!.preview]).toEqual(['creditCardLike', '4111111111111111', `4111${'•'.repeat(8)}1111`]);
	});

	it('takes a value as random as a key under a credential name for a possible secret', async () => {
		const random = 'x9Kq2Lm7Pz4Rt8Vw1Ys6';
		expect((await scanDocument({ apiKey: random, note: random, token: 'plain-words-here' })).map((f) => [f.kind, f.fieldPath])).toEqual([
			['highEntropyNearSensitiveKey', 'apiKey']
		]);
	});

	it('skips secret names and asks nothing of an empty document', async () => {
		expect(await scanDocument({ secretRefs: ['jane@example.com'], auth: { secretRef: AWS } })).toEqual([]);
		expect(native.argsOf('credential_spans')).toEqual([]);
	});

	it('scans 12 levels down but not 13, and no value past 64,000 characters', async () => {
		const nest = (depth: number): unknown => (depth === 0 ? AWS : [nest(depth - 1)]);
		expect(await scanDocument(nest(12))).toHaveLength(1);
		expect(await scanDocument(nest(13))).toHaveLength(0);
		expect(await scanDocument({ a: 'x'.repeat(64_001) + AWS })).toHaveLength(0);
	});

	it('stops at fifty findings', async () => {
		expect(await scanDocument(Array.from({ length: 60 }, (_, i) => `${AWS} ${i}`))).toHaveLength(50);
	});
});

describe('scan on save', () => {
	function setup(over: Partial<ScanOnSaveDeps> = {}) {
		const allowlist = new Set<string>();
		const notices: { message: string; review: () => void; key: string }[] = [];
		const deps: ScanOnSaveDeps = {
			enabled: () => true,
			allowed: vi.fn(async (keys: string[]) => new Set(keys.filter((k) => allowlist.has(k)))),
			allow: async (f) => void allowlist.add(f.allowKey),
			notify: (message, review, key) => void notices.push({ message, review, key }),
			...over
		};
		return { store: new SecretReviewStore(deps), deps, notices, allowlist };
	}

	it('with the setting off, scans nothing and asks nothing', async () => {
		const { store, deps, notices } = setup({ enabled: () => false });
		await store.scanOnSave({ a: AWS }, 'c.yaml');
		expect(deps.allowed).not.toHaveBeenCalled();
		expect(native.argsOf('credential_spans')).toEqual([]);
		expect(notices).toEqual([]);
	});

	it('warns with the file name and opens the review on demand', async () => {
		const { store, notices } = setup();
		await store.scanOnSave({ a: AWS, b: STRIPE }, 'dir/sub\\api.yaml');
		expect(notices[0]!.message).toBe('2 possible secrets found in api.yaml');
		notices[0]!.review();
		expect([store.open, store.findings.length, store.filePath]).toEqual([true, 2, 'dir/sub\\api.yaml']);
	});

	it('an allowed value stays silent, a different value at the same field warns again', async () => {
		const { store, notices } = setup();
		await store.scanOnSave({ a: AWS }, 'c.yaml');
		notices[0]!.review();
		await store.allowAlways(store.findings[0]!);
		expect(store.open).toBe(false);
		await store.scanOnSave({ a: AWS }, 'other.yaml');
		expect(notices).toHaveLength(1);
		await store.scanOnSave({ a: 'AKIA' + 'ABCDEFGHIJKLMNOP' }, 'c.yaml');
		expect(notices).toHaveLength(2);
	});

	it('a batch of saves of one file announces only what is new, under one notice', async () => {
		const { store, notices } = setup();
		// An import writes the collection once per request it adds, each holding the ones before.
		const requests: Record<string, string>[] = [];
		for (const key of [AWS, AWS, STRIPE]) {
			requests.push({ key });
			await store.scanOnSave({ requests: [...requests] }, 'shop.yaml');
		}
		await store.scanOnSave({ requests: [...requests] }, 'shop.yaml');
		expect(notices.map((n) => n.message.slice(0, 1))).toEqual(['1', '2', '3']);
		expect(new Set(notices.map((n) => n.key)).size).toBe(1);
		notices.at(-1)!.review();
		expect(store.findings).toHaveLength(3);
		// Findings the user reviewed and left are named again by the next save.
		await store.scanOnSave({ requests: [...requests] }, 'shop.yaml');
		expect(notices).toHaveLength(4);
		// Once the file is clean, the same secret put back is news again.
		await store.scanOnSave({ requests: [] }, 'shop.yaml');
		await store.scanOnSave({ requests: [{ key: AWS }] }, 'shop.yaml');
		expect(notices).toHaveLength(5);
		await store.scanOnSave({ a: AWS }, 'other.yaml');
		expect(notices.at(-1)!.key).not.toBe(notices[0]!.key);
	});

	it('an import names how many of the requests it added hold possible secrets, in one notice', async () => {
		const { store, notices } = setup();
		const old = { name: 'old', headers: { 'X-Key': STRIPE } };
		// Twenty-two requests, two of them with two secrets each and one with one.
		const added = Array.from({ length: 22 }, (_, i) => ({ name: `r${i}`, headers: {} as Record<string, string> }));
		added[3]!.headers = { Authorization: `Bearer ${JWT}`, 'X-Key': AWS };
		added[9]!.headers = { Authorization: `Bearer ${GITHUB}`, 'X-Slack': SLACK };
		added[20]!.headers = { 'X-Key': AWS };
		await store.scanOnSave({ requests: [old, ...added] }, 'dir/shop.yaml', 1);
		expect(notices.map((n) => [n.message, n.key])).toEqual([['3 imported requests hold possible secrets in shop.yaml', 'secret-scan:dir/shop.yaml']]);
		notices[0]!.review();
		expect(store.findings).toHaveLength(6);
	});

	it('an import that adds no secret to a file with some says nothing new', async () => {
		const { store, notices } = setup();
		await store.scanOnSave({ requests: [{ key: AWS }] }, 'shop.yaml');
		await store.scanOnSave({ requests: [{ key: AWS }, { name: 'clean' }] }, 'shop.yaml', 1);
		expect(notices.map((n) => n.message)).toEqual(['1 possible secret found in shop.yaml']);
	});

	it('a failed allowlist write keeps the finding', async () => {
		const { store } = setup({ allow: () => Promise.reject(new Error('disk full')) });
		const finding = { allowKey: 'k' } as ReviewFinding;
		store.show([finding], 'c.yaml');
		await store.allowAlways(finding);
		expect(store.findings).toEqual([finding]);
	});

	it('a failing lookup shows nothing', async () => {
		const { store, notices } = setup({ allowed: () => Promise.reject(new Error('locked')) });
		await store.scanOnSave({ a: AWS }, 'c.yaml');
		expect(notices).toEqual([]);
	});
});

it.each([
	[1, 'possible secret'],
	[3, 'possible secrets']
])('%i finding reads %s', (n, noun) => {
	expect(foundMessage(n, 'a/b.yaml')).toBe(`${n} ${noun} found in b.yaml`);
});

it.each([
	[1, '1 imported request holds possible secrets in b.yaml'],
	[4, '4 imported requests hold possible secrets in b.yaml']
])('%i imported requests read %s', (n, text) => {
	expect(importedMessage(n, 'a/b.yaml')).toBe(text);
});

it.each([
	[['requests[0].url', 'requests[2].headers.A', 'requests[2].body.content', 'requests[12].url'], 0, 3],
	[['requests[0].url', 'requests[2].headers.A', 'requests[12].url'], 1, 2],
	[['requests[1].url'], 2, 0],
	[['variables.token', 'requests.x'], 0, 0]
])('findings at %j from %i lie in %i requests', (paths, from, count) => {
	const findings = paths.map((fieldPath) => ({ fieldPath }) as ReviewFinding);
	expect(requestsHolding(findings, from)).toBe(count);
});
