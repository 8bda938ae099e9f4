// The worked examples read by Node's own HTTP clients, whose parser (llhttp)
// is strict: it rejects header lines that end in a bare "\n". Every answer
// must parse and carry exactly the programs' bytes.
//   SUMORA_URL=http://127.0.0.1:PORT node --test strict_client.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';

const base = process.env.SUMORA_URL;
assert.ok(base, 'SUMORA_URL must name the server under test');

const examples = [
  {
    name: 'a bare answer by GET',
    method: 'GET',
    path: '/cgi-bin/sumbare_query?a=3&b=4',
    body: '7',
  },
  {
    name: 'a bare answer by POST',
    method: 'POST',
    path: '/cgi-bin/ajax/sumbare_either',
    request: '12&30',
    body: '42',
  },
  {
    name: 'the page for a form sent by POST',
    method: 'POST',
    path: '/cgi-bin/sumpage_body',
    request: 'first=3&second=4',
    body:
      'Welcome to Sumora: the Internet addition portal.\n\n' +
      '<p>Environment variable CONTENT_LENGTH = 16\n' +
      '<p>The entity body from the POST method was [first=3&second=4]\n\n' +
      '<p>The answer is: 3 + 4 = 7\n' +
      '<p>Thanks for visiting!\n',
  },
  {
    name: 'the page for a form sent by GET',
    method: 'GET',
    path: '/cgi-bin/sumpage_query?first=3&second=4',
    body:
      'Welcome to Sumora: THE Internet addition portal.\n' +
      '<p>The answer is: 3 + 4 = 7\n' +
      '<p>Thanks for visiting!\n',
  },
];

// One request with node:http; resolves to the status, headers and body bytes.
function httpRequest(example) {
  return new Promise((resolve, reject) => {
    const request = http.request(new URL(example.path, base), {
      method: example.method,
      headers: example.request === undefined ? {} :
        { 'Content-Type': 'application/x-www-form-urlencoded' },
      timeout: 10000,
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({
        status: response.statusCode,
        headers: response.headers,
        body: Buffer.concat(chunks),
      }));
      response.on('error', reject);
    });
    request.on('timeout', () => request.destroy(new Error('no answer in 10 s')));
    request.on('error', reject);
    request.end(example.request);
  });
}

for (const example of examples) {
  test(`node:http reads ${example.name}`, async () => {
    const answer = await httpRequest(example);
    assert.equal(answer.status, 200);
    assert.equal(answer.headers['content-type'], 'text/html');
    assert.equal(answer.headers['content-length'], String(Buffer.byteLength(example.body)));
    assert.equal(answer.body.toString('latin1'), example.body);
  });

  test(`fetch reads ${example.name}`, async () => {
    const response = await fetch(new URL(example.path, base), {
      method: example.method,
      body: example.request,
      headers: example.request === undefined ? {} :
        { 'Content-Type': 'application/x-www-form-urlencoded' },
      signal: AbortSignal.timeout(10000),
    });
    assert.equal(response.status, 200);
    assert.equal(response.headers.get('content-type'), 'text/html');
    const body = Buffer.from(await response.arrayBuffer());
    assert.equal(body.toString('latin1'), example.body);
  });
}
