// An HTTP/1.1 client holding one kept-alive connection: for each URL read from standard input
// it prints one JSON line {status, localPort, body, headers} or {error}; when the connection is
// closed by the other side it prints {"closed": localPort}.
import { Agent, get } from 'node:http';
import { createInterface } from 'node:readline';

const agent = new Agent({ keepAlive: true, maxSockets: 1 });
const seen = new Set();
const print = (value) => process.stdout.write(JSON.stringify(value) + '\n');

for await (const url of createInterface({ input: process.stdin })) {
  if (!url) continue;
  await new Promise((done) => {
    const request = get(url, { agent }, (response) => {
      const socket = response.socket;
      if (!seen.has(socket)) {
        seen.add(socket);
        const port = socket.localPort;
        socket.on('close', () => print({ closed: port }));
      }
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (piece) => (body += piece));
      response.on('end', () => {
        print({ status: response.statusCode, localPort: socket.localPort, body, headers: response.headers });
        done();
      });
    });
    request.on('error', (error) => {
      print({ error: error.code || error.message });
      done();
    });
  });
}
agent.destroy();
