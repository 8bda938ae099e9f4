// A bounded load client for Sumora: CONNECTIONS keep-alive connections send
// requests for SECONDS, each with its own random addends, and every answer is
// checked exactly (status 200, the exact sum as the whole body).
//
//   node load_client.mjs --port PORT --kind KIND [--seconds S] [--connections C]
//     KIND get    GET /cgi-bin/sumbare_query?a=N1&b=N2
//          post   POST /cgi-bin/sumbare_body, headers and body in one write
//          split  POST /cgi-bin/ajax/sumbare_either: the headers, a pause of
//                 --pause-ms (20), then the body in a packet of its own
//
// It prints one line: sent, good, lost (no answer: reset, closed, timed out),
// wrong (an answer, but not the right one) and the slowest answer in ms, and
// exits 0 only when every request sent got its right answer.
import net from 'node:net';

const options = {
  host: '127.0.0.1', port: 0, kind: 'get', seconds: 6, connections: 64,
  'pause-ms': 20, 'timeout-ms': 10000,
};
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) {
  const name = argv[i].replace(/^--/, '');
  if (!(name in options) || i + 1 >= argv.length) {
    console.error(`unknown or incomplete option: ${argv[i]}`);
    process.exit(2);
  }
  options[name] = typeof options[name] === 'number' ? Number(argv[i + 1]) : argv[i + 1];
}
if (!options.port || !['get', 'post', 'split'].includes(options.kind)) {
  console.error('usage: load_client.mjs --port PORT --kind get|post|split [--seconds S] [--connections C]');
  process.exit(2);
}

const counts = { sent: 0, good: 0, lost: 0, wrong: 0 };
let slowest = 0;
const examples = [];
const note = (text) => { if (examples.length < 5) examples.push(text); };

// A whole 32-bit signed number, so that sums overflow and wrap as often as not.
const randomInt32 = () => Math.floor(Math.random() * 2 ** 32) - 2 ** 31;

function makeRequest() {
  const n1 = randomInt32();
  const n2 = randomInt32();
  const expected = String((n1 + n2) | 0);
  const host = `Host: ${options.host}:${options.port}\r\n`;
  if (options.kind === 'get') {
    return { head: `GET /cgi-bin/sumbare_query?a=${n1}&b=${n2} HTTP/1.1\r\n${host}\r\n`, body: '', expected };
  }
  const body = `a=${n1}&b=${n2}`;
  const path = options.kind === 'post' ? '/cgi-bin/sumbare_body' : '/cgi-bin/ajax/sumbare_either';
  const head = `POST ${path} HTTP/1.1\r\n${host}Content-Type: application/x-www-form-urlencoded\r\n`
    + `Content-Length: ${body.length}\r\n\r\n`;
  return { head, body, expected };
}

// Parses one HTTP/1.1 response from the front of buffer: null while it is
// incomplete, else { status, body, close, rest }.
function parseResponse(buffer) {
  const end = buffer.indexOf('\r\n\r\n');
  if (end < 0) return null;
  const lines = buffer.subarray(0, end).toString('latin1').split('\r\n');
  const status = Number(lines[0].split(' ')[1]);
  const headers = {};
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  const close = (headers.connection || '').toLowerCase() === 'close';
  let at = end + 4;
  if ((headers['transfer-encoding'] || '').toLowerCase() === 'chunked') {
    const parts = [];
    for (;;) {
      const lineEnd = buffer.indexOf('\r\n', at);
      if (lineEnd < 0) return null;
      const size = parseInt(buffer.subarray(at, lineEnd).toString('latin1'), 16);
      if (buffer.length < lineEnd + 2 + size + 2) return null;
      if (size === 0) {
        return { status, body: Buffer.concat(parts).toString('latin1'), close, rest: buffer.subarray(lineEnd + 4) };
      }
      parts.push(buffer.subarray(lineEnd + 2, lineEnd + 2 + size));
      at = lineEnd + 2 + size + 2;
    }
  }
  const length = Number(headers['content-length'] || 0);
  if (buffer.length < at + length) return null;
  return { status, body: buffer.subarray(at, at + length).toString('latin1'), close, rest: buffer.subarray(at + length) };
}

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// One connection and the exchange on it: send() writes a request and resolves
// with its response, or rejects when the connection fails or times out.
function openConnection() {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: options.host, port: options.port });
    socket.setNoDelay(true);
    let buffer = Buffer.alloc(0);
    let waiting = null;
    let failed = null;
    const fail = (error) => {
      failed = failed || error;
      if (waiting) { const w = waiting; waiting = null; w.reject(failed); }
    };
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (!waiting) { fail(new Error('bytes without a request')); socket.destroy(); return; }
      const response = parseResponse(buffer);
      if (!response) return;
      buffer = Buffer.alloc(0);
      if (response.rest.length) { fail(new Error('bytes after the response')); socket.destroy(); }
      const w = waiting;
      waiting = null;
      w.resolve(response);
    });
    socket.on('error', (error) => fail(error));
    socket.on('close', () => fail(new Error('connection closed')));
    socket.on('connect', () => {
      resolve({
        socket,
        get failed() { return failed; },
        send(request) {
          if (failed) return Promise.reject(failed);
          return new Promise((res, rej) => {
            const timer = setTimeout(() => { fail(new Error('timed out')); socket.destroy(); },
              options['timeout-ms']);
            const settle = (fn) => (value) => { clearTimeout(timer); fn(value); };
            waiting = { resolve: settle(res), reject: settle(rej) };
            if (options.kind === 'split') {
              socket.write(request.head);
              sleep(options['pause-ms']).then(() => { if (!failed) socket.write(request.body); });
            } else {
              socket.write(request.head + request.body);
            }
          });
        },
      });
    });
    socket.once('error', reject);
  });
}

async function worker(deadline) {
  let connection = null;
  while (Date.now() < deadline) {
    if (!connection || connection.failed) {
      if (connection) connection.socket.destroy();
      try {
        connection = await openConnection();
      } catch (error) {
        // A client that cannot reach HAProxy gets no answer either.
        counts.sent++; counts.lost++; note(`connect: ${error.message}`);
        await sleep(50);
        connection = null;
        continue;
      }
    }
    const request = makeRequest();
    const started = process.hrtime.bigint();
    counts.sent++;
    try {
      const response = await connection.send(request);
      const took = Number(process.hrtime.bigint() - started) / 1e6;
      slowest = Math.max(slowest, took);
      if (response.status === 200 && response.body === request.expected) {
        counts.good++;
      } else {
        counts.wrong++;
        note(`status ${response.status} body '${response.body.slice(0, 80)}', want '${request.expected}'`);
      }
      if (response.close) { connection.socket.destroy(); connection = null; }
    } catch (error) {
      counts.lost++;
      note(`${error.message} after ${(Number(process.hrtime.bigint() - started) / 1e6).toFixed(0)} ms`);
      connection.socket.destroy();
      connection = null;
    }
  }
  if (connection) connection.socket.destroy();
}

// A hard stop past the last request's own time bound, whatever happens.
const hardStop = setTimeout(() => {
  console.log(`kind=${options.kind} sent=${counts.sent} good=${counts.good} lost=${counts.lost} `
    + `wrong=${counts.wrong} slowest_ms=${slowest.toFixed(1)} stuck=yes`);
  process.exit(1);
}, options.seconds * 1000 + options['timeout-ms'] + 5000);

const deadline = Date.now() + options.seconds * 1000;
await Promise.all(Array.from({ length: options.connections }, () => worker(deadline)));
clearTimeout(hardStop);
for (const example of examples) console.error(`  ${options.kind}: ${example}`);
const unanswered = counts.sent - counts.good - counts.wrong - counts.lost;
console.log(`kind=${options.kind} sent=${counts.sent} good=${counts.good} lost=${counts.lost + unanswered} `
  + `wrong=${counts.wrong} slowest_ms=${slowest.toFixed(1)}`);
process.exit(counts.sent > 0 && counts.good === counts.sent ? 0 : 1);
