// HTTP clients for the body tests, run with node against a server's base URL.
//
//   node body_client.mjs strict URL
//     Node's own HTTP clients (http.request and fetch) ask for the worked
//     examples; one line per request: "CLIENT PATH answer" when the exact
//     answer arrived, "CLIENT PATH refused CODE" when Node rejected the
//     response, "CLIENT PATH wrong ..." otherwise.
//
//   node body_client.mjs send URL PATH DECLARED SENT FRAMING PACE_MS COUNT EXPECTED_FILE
//     COUNT concurrent requests over raw sockets: each declares DECLARED body
//     bytes ("length": Content-Length; "chunked": Transfer-Encoding, each
//     packet a chunk) and sends SENT of them ("a=3&b=4&" and then "x"), in
//     1 KiB packets PACE_MS apart (0: as fast as the socket takes them). With
//     SENT below DECLARED it then stalls: sends nothing more, keeps the
//     connection open. Prints one line per distinct outcome, "OUTCOME COUNT",
//     where OUTCOME is one of
//       answer         status 200 and exactly the body in EXPECTED_FILE
//       refused-CODE   the server's own refusal (400, 408, 413), complete
//       none           nothing at all within the wait (the connection open)
//       closed         a stalled request closed by the server with no response
//       lost-WHY       anything else: empty, cut, reset, a wrong body
//     The client reads the response however its header lines end, and stops
//     sending once a refusal is in (a client should); after an answer it goes
//     on sending the rest of the body, as curl does.
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';

const PACKET = 1024;
const FAST_PACKET = 64 * 1024;
// How long a request may go without a complete response once the client has
// sent all it is going to send. Every server answers a whole body in
// milliseconds; a stalled body is refused within the test servers' 2 s body
// timeout, so twice that is ample.
const WAIT_MS = 4000;
const PREFIX = Buffer.from('a=3&b=4&');

// The README's worked examples and their exact answers.
function workedExamples() {
  return [
    { path: '/cgi-bin/sumbare_query?a=3&b=4', body: null, answer: '7' },
    {
      path: '/cgi-bin/sumpage_body',
      body: 'first=3&second=4',
      answer: 'Welcome to Sumora: the Internet addition portal.\n\n' +
        '<p>Environment variable CONTENT_LENGTH = 16\n' +
        '<p>The entity body from the POST method was [first=3&second=4]\n\n' +
        '<p>The answer is: 3 + 4 = 7\n<p>Thanks for visiting!\n',
    },
    {
      path: '/cgi-bin/sumpage_query?first=3&second=4',
      body: null,
      answer: 'Welcome to Sumora: THE Internet addition portal.\n' +
        '<p>The answer is: 3 + 4 = 7\n<p>Thanks for visiting!\n',
    },
  ];
}

function describe(status, type, text, want) {
  if (status === 200 && /^text\/html/.test(type || '') && text === want) return 'answer';
  return `wrong status=${status} type=${type} body=${JSON.stringify(text.slice(0, 80))}`;
}

function viaHttp(url, example) {
  return new Promise((resolve) => {
    const options = { method: example.body === null ? 'GET' : 'POST', timeout: 10000 };
    if (example.body !== null) {
      options.headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
    }
    const req = http.request(url, options, (res) => {
      const parts = [];
      res.on('data', (part) => parts.push(part));
      res.on('end', () =>
        resolve(describe(res.statusCode, res.headers['content-type'],
          Buffer.concat(parts).toString('latin1'), example.answer)));
      res.on('error', (err) => resolve(`refused ${err.code || err.message}`));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', (err) => resolve(`refused ${err.code || err.message}`));
    req.end(example.body === null ? undefined : example.body);
  });
}

async function viaFetch(url, example) {
  try {
    const init = { signal: AbortSignal.timeout(10000) };
    if (example.body !== null) {
      init.method = 'POST';
      init.headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
      init.body = example.body;
    }
    const res = await fetch(url, init);
    const text = Buffer.from(await res.arrayBuffer()).toString('latin1');
    return describe(res.status, res.headers.get('content-type'), text, example.answer);
  } catch (err) {
    const cause = err.cause || err;
    return `refused ${cause.code || cause.message}`;
  }
}

async function strict(baseUrl) {
  for (const example of workedExamples()) {
    const url = baseUrl + example.path;
    console.log(`http ${example.path} ${await viaHttp(url, example)}`);
    console.log(`fetch ${example.path} ${await viaFetch(url, example)}`);
  }
}

// The body bytes from offset to offset + length.
function bodyBytes(offset, length) {
  const bytes = Buffer.alloc(length, 'x');
  if (offset < PREFIX.length) PREFIX.copy(bytes, 0, offset);
  return bytes;
}

// Reads a response as it arrives and says once it is complete: a lenient
// parser, so that a response with bare "\n" header lines still counts.
class ResponseReader {
  constructor() {
    this.data = Buffer.alloc(0);
    this.ended = false;
  }

  add(chunk) {
    this.data = Buffer.concat([this.data, chunk]);
  }

  // { complete, status, body, why }
  state() {
    const text = this.data.toString('latin1');
    const end = text.search(/\r?\n\r?\n/);
    if (end < 0) {
      return { complete: false, why: this.data.length === 0 ? 'empty' : 'cut-header' };
    }
    const head = text.slice(0, end).split(/\r?\n/);
    const status = Number((head[0].match(/^HTTP\/\d\.\d (\d{3})/) || [])[1] || 0);
    const fields = {};
    for (const line of head.slice(1)) {
      const colon = line.indexOf(':');
      if (colon > 0) fields[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    const rawBody = this.data.subarray(end + text.slice(end).match(/^\r?\n\r?\n/)[0].length);
    if (/chunked/i.test(fields['transfer-encoding'] || '')) {
      return this.dechunk(status, rawBody);
    }
    if (fields['content-length'] !== undefined) {
      const length = Number(fields['content-length']);
      if (rawBody.length < length) return { complete: false, status, why: `cut-body-${rawBody.length}-of-${length}` };
      return { complete: true, status, body: rawBody.subarray(0, length) };
    }
    // Neither framing: the body runs to the end of the connection.
    return { complete: this.ended, status, body: rawBody, why: 'cut-unframed' };
  }

  dechunk(status, raw) {
    const parts = [];
    let at = 0;
    for (;;) {
      const lineEnd = raw.indexOf('\r\n', at);
      if (lineEnd < 0) return { complete: false, status, why: 'cut-chunked' };
      const size = parseInt(raw.subarray(at, lineEnd).toString('latin1'), 16);
      if (Number.isNaN(size)) return { complete: false, status, why: 'bad-chunk' };
      if (size === 0) return { complete: true, status, body: Buffer.concat(parts) };
      if (raw.length < lineEnd + 2 + size + 2) return { complete: false, status, why: 'cut-chunked' };
      parts.push(raw.subarray(lineEnd + 2, lineEnd + 2 + size));
      at = lineEnd + 2 + size + 2;
    }
  }
}

function outcome(reader, expected, waitedOut, stalled) {
  const state = reader.state();
  if (!state.complete) {
    if (waitedOut && reader.data.length === 0) return 'none';
    // A request the client never finished is owed no answer: a server may
    // drop it after its body timeout.
    if (stalled && reader.data.length === 0) return 'closed';
    return `lost-${state.why}${reader.error ? `-${reader.error}` : ''}`;
  }
  if (state.status === 200) return state.body.equals(expected) ? 'answer' : 'lost-wrong-body';
  if ([400, 408, 413].includes(state.status)) return `refused-${state.status}`;
  return `lost-status-${state.status}`;
}

function sendOne(url, path, declared, sent, framing, paceMs, expected) {
  return new Promise((resolve) => {
    const reader = new ResponseReader();
    const socket = net.connect(Number(url.port), url.hostname);
    let offset = 0;
    let startedAt = 0;
    let finished = false;
    let waitTimer = null;
    let packetTimer = null;
    // A complete answer that came while the client was still sending: it
    // settles the request, and the client still sends the rest of its body.
    let answered = null;

    const finish = (result) => {
      if (finished) return;
      finished = true;
      clearTimeout(waitTimer);
      clearTimeout(packetTimer);
      socket.destroy();
      resolve(result);
    };
    const judge = (waitedOut) => answered || outcome(reader, expected, waitedOut, sent < declared);
    const settle = () => {
      const state = reader.state();
      if (!state.complete) return;
      // A refusal ends the request at once: the client stops sending.
      if (state.status !== 200 || offset >= sent) finish(judge(false));
      else answered = answered || outcome(reader, expected, false, false);
    };
    const startWaiting = () => {
      if (answered) finish(answered);
      else waitTimer = setTimeout(() => finish(judge(true)), WAIT_MS);
    };

    const writePacket = () => {
      if (finished) return;
      if (offset >= sent) {
        if (framing === 'chunked' && sent === declared) socket.write('0\r\n\r\n');
        startWaiting();
        return;
      }
      const length = Math.min(paceMs > 0 ? PACKET : FAST_PACKET, sent - offset);
      const bytes = bodyBytes(offset, length);
      offset += length;
      const more = framing === 'chunked'
        ? socket.write(Buffer.concat([Buffer.from(`${length.toString(16)}\r\n`), bytes, Buffer.from('\r\n')]))
        : socket.write(bytes);
      // Packets keep to their schedule: a late one does not delay the rest.
      if (paceMs > 0) packetTimer = setTimeout(writePacket, startedAt + (offset / PACKET) * paceMs - performance.now());
      else if (more) setImmediate(writePacket);
      else socket.once('drain', writePacket);
    };

    socket.on('connect', () => {
      startedAt = performance.now();
      const length = framing === 'chunked' ? 'Transfer-Encoding: chunked' : `Content-Length: ${declared}`;
      socket.write(`POST ${path} HTTP/1.1\r\nHost: ${url.host}\r\n` +
        `Content-Type: application/x-www-form-urlencoded\r\n${length}\r\nConnection: close\r\n\r\n`);
      writePacket();
    });
    socket.on('data', (chunk) => {
      reader.add(chunk);
      settle();
    });
    socket.on('end', () => {
      reader.ended = true;
      finish(judge(false));
    });
    // A reset or a failed write: what was read until then decides.
    socket.on('error', (err) => {
      reader.error = err.code || 'error';
      finish(judge(false));
    });
  });
}

async function send(baseUrl, args) {
  const [path, declared, sent, framing, paceMs, count, expectedFile] = args;
  const url = new URL(baseUrl);
  const expected = fs.readFileSync(expectedFile);
  const runs = [];
  for (let i = 0; i < Number(count); i++) {
    runs.push(sendOne(url, path, Number(declared), Number(sent), framing, Number(paceMs), expected));
  }
  const tally = new Map();
  for (const result of await Promise.all(runs)) tally.set(result, (tally.get(result) || 0) + 1);
  for (const [result, n] of tally) console.log(`${result} ${n}`);
}

const [mode, base, ...rest] = process.argv.slice(2);

if (mode === 'strict') {
  await strict(base);
} else if (mode === 'send') {
  await send(base, rest);
} else {
  console.error('usage: body_client.mjs strict URL | send URL PATH DECLARED SENT FRAMING PACE_MS COUNT EXPECTED_FILE');
  process.exit(2);
}
