import { describe, expect, it } from 'vitest';
import { settingsCompletions, settingsHover, settingsKeyTable, settingsProblems } from './settingsKeys';
import { mrvNameAt, mrvNameInProgress } from './scriptLibrary';
import { bodyLanguage } from './languages';

const keys = settingsKeyTable(['dark', 'light', 'solar'], 'dark');

describe('settings JSON completion', () => {
	it('has the 37 described keys', () => {
		expect(keys).toHaveLength(37);
		expect(keys[0]).toMatchObject({ key: 'theme', insert: '"dark"' });
	});

	it.each([
		['  "theme": "', ['dark', 'light', 'solar'], ['dark', 'light', 'solar']],
		['  "theme": ', ['dark', 'light', 'solar'], ['"dark"', '"light"', '"solar"']],
		['  "vim": t', ['true', 'false'], ['true', 'false']],
		['  "zoom": 1', [], []],
		['  "mystery": "', [], []]
	])('offers values after %j', (before, labels, inserts) => {
		const got = settingsCompletions(before, '{}', keys);
		expect(got.map((s) => s.label)).toEqual(labels);
		expect(got.map((s) => s.insertText)).toEqual(inserts);
		if (got.length) expect(got[0]!.replaceFrom).toBe(before.length - (/[\w.-]*$/.exec(before)![0].length));
	});

	it('offers only keys not yet present, replacing the word and its opening quote', () => {
		const text = '{\n  "zoom": 100,\n  "th\n}';
		const got = settingsCompletions('  "th', text, keys);
		expect(got.map((s) => s.label)).not.toContain('zoom');
		expect(got.find((s) => s.label === 'theme')).toEqual(expect.objectContaining({ insertText: '"theme": "dark"', replaceFrom: 2, filterText: '"theme' }));
		expect(got).toHaveLength(36);
	});

	it.each([
		[true, 'Protocol for new requests (⌘N).'],
		[false, 'Protocol for new requests (Ctrl+N).']
	])('names the new-request chord of the platform (mac: %s)', (mac, doc) => {
		expect(settingsKeyTable([], 'dark', mac).find((k) => k.key === 'defaultProtocol')?.doc).toBe(doc);
	});

	it('hovers described keys with their values', () => {
		expect(settingsHover('secretStore', keys)).toBe('**secretStore** — Where auth secrets are stored.\n\nValues: keychain, encrypted');
		expect(settingsHover('zoom', keys)).toBe('**zoom** — UI scale percentage (50–250).');
		expect(settingsHover('agentAccess', keys)).toBeNull();
	});
});

describe('settings JSON problems', () => {
	it.each([
		['{"general": {"zoom": 120}, "agentAccess": true, "theme": "dark"}', []],
		['// my settings\n{\n  // zoom\n  "zoom": 120\n}', []],
		['{"bogus": 1, "editor": {"alsoBogus": 2}}', ['warning: Unknown setting "bogus" — ignored on apply.', 'warning: Unknown setting "alsoBogus" — ignored on apply.']]
	])('%j', (text, problems) => {
		expect(settingsProblems(text).map((p) => `${p.severity}: ${p.message}`)).toEqual(problems);
	});

	it('places an unknown key on its quoted name and a parse error where the parser stopped', () => {
		const text = '{"zoom": 1, "bogus": 2}';
		expect(settingsProblems(text)[0]).toMatchObject({ start: 12, end: 19 });
		const broken = '// head\n{"zoom": 1,, }';
		const [error] = settingsProblems(broken);
		expect(error!.severity).toBe('error');
		expect(broken.slice(error!.start, error!.start + 1)).toBe(',');
	});
});

describe('mrv completion', () => {
	it.each([
		['mrv.', ''],
		['const t = mrv.jwt.si', 'jwt.si'],
		['(mrv.', ''],
		['xmrv.', null],
		['foo.mrv.', null],
		['mrv', null]
	])('%j asks for %j', (before, progress) => {
		expect(mrvNameInProgress(before)).toBe(progress);
	});

	it('finds the dotted name a hovered word ends', () => {
		expect(mrvNameAt('mrv.jwt.sign(x)', 12)).toBe('jwt.sign');
		expect(mrvNameAt('a.mrv.jwt.sign(x)', 14)).toBeNull();
	});
});

describe('the language of a text body', () => {
	it.each([
		['application/json', 'json'],
		['application/problem+json; charset=utf-8', 'json'],
		['Application/JSON', 'json'],
		['application/xml', 'xml'],
		['application/soap+xml', 'xml'],
		['text/xml', 'xml'],
		['application/jsonl', 'plaintext'],
		['text/html', 'plaintext'],
		['application/x-www-form-urlencoded', 'plaintext'],
		[undefined, 'plaintext']
	])('%s reads as %s', (type, language) => expect(bodyLanguage(type)).toBe(language));
});
