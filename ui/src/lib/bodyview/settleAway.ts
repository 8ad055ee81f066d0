// A large body's parse and pretty text, made on a worker so that the window keeps painting
// while they are made; where no worker can run they are made here.
import { settleBody, type Settled } from './settle';

interface Job {
	body: string;
	done: (settled: Settled) => void;
}

const jobs = new Map<number, Job>();
let lastJob = 0;
let worker: Promise<Worker | null> | undefined;

// Started on the first large body and kept: its start costs more than one body's parse.
function settleWorker(): Promise<Worker | null> {
	worker ??=
		typeof Worker === 'undefined'
			? Promise.resolve(null)
			: import('./settle.worker?worker')
					.then(({ default: SettleWorker }) => {
						const started = new SettleWorker();
						started.onmessage = (event: MessageEvent<Settled & { id: number }>) => {
							const { id, ...settled } = event.data;
							jobs.get(id)?.done(settled);
							jobs.delete(id);
						};
						// A worker that failed answers nothing more: its jobs are done here and the next starts another.
						started.onerror = () => {
							started.terminate();
							worker = undefined;
							const left = [...jobs.values()];
							jobs.clear();
							for (const job of left) job.done(settleBody(job.body));
						};
						return started;
					})
					.catch(() => null);
	return worker;
}

/** The body's parse and pretty text, made away from the page's main thread where it can. */
export async function settleAway(body: string): Promise<Settled> {
	const running = await settleWorker();
	if (!running) return settleBody(body);
	return new Promise((done) => {
		const id = ++lastJob;
		jobs.set(id, { body, done });
		running.postMessage({ id, body });
	});
}
