import { describe, expect, it } from 'vitest';
import { oneAtATime } from './ask';

describe('the app\'s questions', () => {
	it('shows one at a time: a question asked while one is open waits, and a failed one does not stop the next', async () => {
		const shown: string[] = [];
		const answers: ((yes: boolean) => void)[] = [];
		const ask = oneAtATime(async (message: string) => {
			shown.push(message);
			if (message === 'broken') throw new Error('no dialog');
			return new Promise<boolean>((resolve) => answers.push(resolve));
		});
		const first = ask('Delete "Get book"?');
		const broken = ask('broken');
		const third = ask('Delete chain "c"?');
		await Promise.resolve();
		expect(shown).toEqual(['Delete "Get book"?']);
		answers.shift()!(true);
		expect(await first).toBe(true);
		await expect(broken).rejects.toThrow('no dialog');
		await new Promise((r) => setTimeout(r, 0));
		expect(shown).toEqual(['Delete "Get book"?', 'broken', 'Delete chain "c"?']);
		answers.shift()!(false);
		expect(await third).toBe(false);
	});
});
