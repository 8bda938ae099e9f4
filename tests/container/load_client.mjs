// A load client that counts every answer: CONNECTIONS connections at once,
// each sending the worked examples one after another over keep-alive for
// SECONDS seconds, then waiting for the answers still due. Each answer is
// "exact" (status 200 and exactly the programs' body), "refused" (status 503,
// the server declining more work) or "wrong" (anything else); a request that
// ends without an answer (reset, closed, timed out) is "lost". Prints one
// JSON line of counts and the slowest answer's time; exits 0 whatever they are, the caller judges them.
//   node load_client.mjs URL CONNECTIONS SECONDS
import http from 'node:http';

const [base, connectionsArg, secondsArg] = process.argv.slice(2);
const connections = Number(connectionsArg);
const seconds = Number(secondsArg);
if (!base || !(connections > 0) || !(seconds > 0)) {
  console.error('usage: node load_client.mjs URL CONNECTIONS SECONDS');
  process.exit(2);
}

// A bare sum by GET, one by POST and a page: a cheap, a body-reading and a
// longer answer, so every kind of program runs at once.
const examples = [
  { method: 'GET', path: '/cgi-bin/sumbare_query?a=3&b=4', body: '7' },
  { method: 'POST', path: '/cgi-bin/ajax/sumbare_either', request: '12&30', body: '42' },
  {
    method: 'GET',
    path: '/cgi-bin/sumpage_query?first=3&second=4',
    body:
      'Welcome to Sumora: THE Internet addition portal.\n' +
      '<p>The answer is: 3 + 4 = 7\n' +
      '<p>Thanks for visiting!\n',
  },
];
// An answer slower than this counts as lost: no request may wait forever.
const REQUEST_TIMEOUT_MS = 30000;

const counts = { exact: 0, refused: 0, wrong: 0, lost: 0 };
let slowestMs = 0;
const samples = [];
const deadline = Date.now() + seconds * 1000;

function sample(kind, detail) {
  if (samples.length < 5) samples.push(`${kind}: ${detail}`);
}

function once(agent, example) {
  const started = Date.now();
  return new Promise((resolve) => {
    const request = http.request(base + example.path, {
      method: example.method,
      agent,
      headers: example.request
        ? { 'Content-Type': 'application/x-www-form-urlencoded' }
        : {},
      timeout: REQUEST_TIMEOUT_MS,
    });
    let settled = false;
    const settle = (kind, detail) => {
      if (settled) return;
      settled = true;
      counts[kind] += 1;
      slowestMs = Math.max(slowestMs, Date.now() - started);
      if (kind !== 'exact') sample(kind, detail);
      resolve();
    };
    let responded = false;
    request.on('response', (response) => {
      responded = true;
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        const body = Buffer.concat(chunks).toString('latin1');
        if (response.statusCode === 200 && body === example.body) settle('exact');
        else if (response.statusCode === 503) settle('refused', '503');
        else settle('wrong', `${example.path} -> ${response.statusCode} ${JSON.stringify(body.slice(0, 80))}`);
      });
      response.on('error', (error) => settle('lost', `${example.path}: ${error.code || error.message}`));
      // A connection that ends inside an answer need not raise an error:
      // every request must settle, or the run would never print its counts.
      response.on('close', () => {
        if (!response.complete) settle('lost', `${example.path}: closed inside the answer`);
      });
    });
    request.on('close', () => {
      if (!responded) settle('lost', `${example.path}: closed before an answer`);
    });
    request.on('timeout', () => request.destroy(new Error('timeout')));
    request.on('error', (error) => settle('lost', `${example.path}: ${error.code || error.message}`));
    request.end(example.request);
  });
}

async function lane(index) {
  // One socket per lane, kept alive: CONNECTIONS connections at once.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  let turn = index;
  while (Date.now() < deadline) {
    await once(agent, examples[turn % examples.length]);
    turn += 1;
  }
  agent.destroy();
}

await Promise.all(Array.from({ length: connections }, (_, index) => lane(index)));
console.log(JSON.stringify({ connections, seconds, ...counts, slowestMs, samples }));
