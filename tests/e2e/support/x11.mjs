// A few requests of the X11 protocol over the display's local socket, enough to do what a window
// manager does when its close button is pressed: send a top-level window the WM_DELETE_WINDOW
// client message, to list the top-level windows' titles, and to type into a window as a keyboard
// would (XTEST). The e2e desktop has no window manager and no X tool that does any of these.

import { createConnection } from 'node:net';

const pad4 = (n) => (4 - (n % 4)) % 4;

class Connection {
	#socket;
	#buffer = Buffer.alloc(0);
	#waiting = null;

	constructor(socket) {
		this.#socket = socket;
		socket.on('data', (chunk) => {
			this.#buffer = Buffer.concat([this.#buffer, chunk]);
			this.#wake();
		});
		socket.on('error', (error) => this.#waiting?.reject(error));
	}

	#wake() {
		const wait = this.#waiting;
		if (!wait || this.#buffer.length < wait.size) return;
		const bytes = this.#buffer.subarray(0, wait.size);
		this.#buffer = this.#buffer.subarray(wait.size);
		this.#waiting = null;
		wait.resolve(bytes);
	}

	read(size) {
		return new Promise((resolve, reject) => {
			this.#waiting = { size, resolve, reject };
			this.#wake();
		});
	}

	write(bytes) {
		this.#socket.write(bytes);
	}

	/** The next reply: its 32 bytes and what follows them; an X error rejects. */
	async reply() {
		for (;;) {
			const head = await this.read(32);
			if (head[0] === 0) throw new Error(`X error ${head[1]} on request ${head[10]}`);
			if (head[0] !== 1) continue; // an event
			const extra = head.readUInt32LE(4) * 4;
			return Buffer.concat([head, extra ? await this.read(extra) : Buffer.alloc(0)]);
		}
	}

	end() {
		this.#socket.end();
	}
}

function request(opcode, data, byte1 = 0) {
	const body = Buffer.concat([data, Buffer.alloc(pad4(data.length))]);
	const head = Buffer.alloc(4);
	head[0] = opcode;
	head[1] = byte1;
	head.writeUInt16LE(1 + body.length / 4, 2);
	return Buffer.concat([head, body]);
}

const u32 = (...values) => {
	const out = Buffer.alloc(values.length * 4);
	values.forEach((v, i) => out.writeUInt32LE(v >>> 0, i * 4));
	return out;
};

async function connect(display) {
	const number = display.replace(/^:/, '').split('.')[0];
	const socket = createConnection(`/tmp/.X11-unix/X${number}`);
	await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
	const x = new Connection(socket);
	const setup = Buffer.alloc(12);
	setup[0] = 0x6c; // little-endian
	setup.writeUInt16LE(11, 2);
	x.write(setup);
	const head = await x.read(8);
	const rest = await x.read(head.readUInt16LE(6) * 4);
	if (head[0] !== 1) throw new Error('the X server refused the connection');
	const vendor = rest.readUInt16LE(16);
	const formats = rest[21];
	const root = rest.readUInt32LE(32 + vendor + pad4(vendor) + formats * 8);
	return { x, root, keycodes: { min: rest[26], max: rest[27] } };
}

async function atom(x, name) {
	const bytes = Buffer.from(name, 'latin1');
	const data = Buffer.concat([Buffer.from([bytes.length & 0xff, bytes.length >> 8, 0, 0]), bytes]);
	x.write(request(16, data));
	return (await x.reply()).readUInt32LE(8);
}

async function children(x, window) {
	x.write(request(15, u32(window)));
	const reply = await x.reply();
	const count = reply.readUInt16LE(16);
	return Array.from({ length: count }, (_, i) => reply.readUInt32LE(32 + i * 4));
}

async function textProperty(x, window, property) {
	x.write(request(20, u32(window, property, 0, 0, 1024)));
	const reply = await x.reply();
	const format = reply[1];
	const length = reply.readUInt32LE(16) * (format / 8);
	return reply.subarray(32, 32 + length).toString('utf8');
}

/** The titles of the display's top-level windows. */
export async function windowTitles(display) {
	const { x, root } = await connect(display);
	try {
		const netName = await atom(x, '_NET_WM_NAME');
		const titles = [];
		for (const window of await children(x, root)) titles.push(await textProperty(x, window, netName));
		return titles.filter(Boolean);
	} finally {
		x.end();
	}
}

async function windowTitled(x, root, title) {
	const netName = await atom(x, '_NET_WM_NAME');
	let target = null;
	for (const window of await children(x, root)) {
		if ((await textProperty(x, window, netName)).includes(title)) target = window;
	}
	if (target === null) throw new Error(`no top-level window titled ${title}`);
	return target;
}

/** Asks the top-level window whose title contains `title` to close, as a window manager does. */
export async function requestWindowClose(display, title) {
	const { x, root } = await connect(display);
	try {
		const target = await windowTitled(x, root, title);
		const protocols = await atom(x, 'WM_PROTOCOLS');
		const deleteWindow = await atom(x, 'WM_DELETE_WINDOW');
		const event = Buffer.alloc(32);
		event[0] = 33; // ClientMessage
		event[1] = 32; // format
		event.writeUInt32LE(target, 4);
		event.writeUInt32LE(protocols, 8);
		event.writeUInt32LE(deleteWindow, 12);
		x.write(request(25, Buffer.concat([u32(target, 0), event])));
		// A request with a reply: the event went out once it is answered.
		await atom(x, 'WM_DELETE_WINDOW');
	} finally {
		x.end();
	}
}

const XK_RETURN = 0xff0d;
const XK_DELETE = 0xffff;
const XK_SHIFT_L = 0xffe1;

// Each keysym's keycode, and whether Shift gives it.
async function keyboard(x, { min, max }) {
	x.write(request(101, Buffer.from([min, max - min + 1, 0, 0])));
	const reply = await x.reply();
	const perKeycode = reply[1];
	const keys = new Map();
	for (let code = min; code <= max; code++) {
		for (let level = 0; level < Math.min(perKeycode, 2); level++) {
			const keysym = reply.readUInt32LE(32 + ((code - min) * perKeycode + level) * 4);
			if (keysym !== 0 && !keys.has(keysym)) keys.set(keysym, { code, shift: level === 1 });
		}
	}
	return keys;
}

async function xtestOpcode(x) {
	const name = Buffer.from('XTEST', 'latin1');
	const data = Buffer.concat([Buffer.from([name.length, 0, 0, 0]), name]);
	x.write(request(98, data));
	const reply = await x.reply();
	if (!reply[8]) throw new Error('the X server has no XTEST');
	return reply[9];
}

/**
 * Gives the top-level window whose title contains `title` the keyboard focus and types `text`
 * into it, then Return. Printable ASCII only, as the keyboard map's first two levels give it.
 * With `dropCompletion`, a moment after the text it presses Delete, which takes away what GTK's
 * location field completed on its own (a folder's only subfolder) and does nothing otherwise.
 */
export async function typeIntoWindow(display, title, text, { dropCompletion = false } = {}) {
	const { x, root, keycodes } = await connect(display);
	try {
		const target = await windowTitled(x, root, title);
		const keys = await keyboard(x, keycodes);
		const xtest = await xtestOpcode(x);
		const fake = (type, code) => {
			const data = Buffer.alloc(32);
			data[0] = type;
			data[1] = code;
			data.writeUInt32LE(root, 8);
			x.write(request(xtest, data, 2));
		};
		const press = (key) => {
			if (key.shift) fake(2, keys.get(XK_SHIFT_L).code);
			fake(2, key.code);
			fake(3, key.code);
			if (key.shift) fake(3, keys.get(XK_SHIFT_L).code);
		};
		x.write(request(42, u32(target, 0), 2)); // SetInputFocus, reverting to the parent
		for (const char of text) {
			const key = keys.get(char.charCodeAt(0));
			if (!key || char.charCodeAt(0) > 0x7e) throw new Error(`no key types ${JSON.stringify(char)}`);
			press(key);
		}
		if (dropCompletion) {
			await atom(x, 'WM_PROTOCOLS');
			await new Promise((resolve) => setTimeout(resolve, 500));
			press(keys.get(XK_DELETE));
		}
		press(keys.get(XK_RETURN));
		// A request with a reply: everything before it was taken.
		await atom(x, 'WM_PROTOCOLS');
	} finally {
		x.end();
	}
}
