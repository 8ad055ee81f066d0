// Makes one large body's parse and pretty text for the page; see settle.ts.
import { settleBody } from './settle';

const scope = self as unknown as {
	onmessage: ((event: MessageEvent<{ id: number; body: string }>) => void) | null;
	postMessage(message: unknown, transfer: Transferable[]): void;
};

scope.onmessage = (event) => {
	const { id, body } = event.data;
	const settled = settleBody(body);
	scope.postMessage({ id, ...settled }, settled.starts ? [settled.starts.buffer] : []);
};
