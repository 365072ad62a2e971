// A local S3-compatible store for the command line's bucket tests: s3rver (files in DIR) with a
// bucket "backups", behind a small proxy that
//  - checks the Signature Version 4 of every request and the SHA-256 of its body, itself, as a
//    store does (s3rver takes any signature of a known access key): a wrong secret is refused
//    with SignatureDoesNotMatch;
//  - answers AbortMultipartUpload itself (s3rver has no such operation) and counts the aborts;
//  - keeps the multipart uploads it saw begin and not end, and answers ListMultipartUploads and
//    ListParts from them (s3rver has neither);
//  - refuses a session token (InvalidToken) unless it is "good-token";
//  - injects faults on request: every Nth request gets a 500, a dropped connection or a
//    503 SlowDown, in turn; the next N completions of an upload get 200 with an <Error> body
//    (as S3 may answer once it has begun its answer); the next N completions are done by the
//    store and their answer lost (the connection closed instead);
//  - answers a completion of an upload that is no longer open with NoSuchUpload, as S3 does.
// Usage: node fixture.js DIR. Prints one line {"port": P} once ready (P: the proxy's port) and
// runs until its standard input, when a pipe, closes (or until killed). Control, unsigned, on the proxy's port:
//   POST /__control?faultEvery=N   (0: no faults)      GET /__control   -> counters as JSON
//   POST /__control?completeErrors=N   the next N completions answer 200 with an <Error> body
//   POST /__control?ageUploads=S   the open uploads began S seconds earlier than they did
//   POST /__control?dropCompletions=N   the next N completions succeed and their answer is lost
'use strict';
const crypto = require('crypto');
const http = require('http');
const S3rver = require('s3rver');

const SECRETS = { S3RVER: 'S3RVER' };  // s3rver's built-in account

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');
const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();
const encode = (s) =>
  encodeURIComponent(s).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());

function s3Error(res, status, code, message) {
  res.writeHead(status, { 'Content-Type': 'application/xml' });
  res.end(`<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code>` +
          `<Message>${message}</Message></Error>`);
}

// Why the request's signature is wrong, or null when it is right.
function signatureFault(req, body) {
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/
      .exec(req.headers.authorization || '');
  if (!m) return ['AccessDenied', 'No Signature Version 4 Authorization header.'];
  const [, accessKey, day, region, signed, signature] = m;
  const secret = SECRETS[accessKey];
  if (secret === undefined) {
    return ['InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.'];
  }
  const payload = req.headers['x-amz-content-sha256'];
  if (payload !== 'UNSIGNED-PAYLOAD' && payload !== sha256(body)) {
    return ['XAmzContentSHA256Mismatch', 'The provided x-amz-content-sha256 header does not match what was computed.'];
  }
  const [path, rawQuery = ''] = req.url.split('?');
  const query = rawQuery === '' ? [] : rawQuery.split('&').map((kv) => {
    const [k, v = ''] = kv.split('=');
    return [encode(decodeURIComponent(k)), encode(decodeURIComponent(v))];
  });
  query.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0));
  const names = signed.split(';');
  for (const needed of ['host', 'x-amz-date', 'x-amz-content-sha256']) {
    if (!names.includes(needed)) return ['AccessDenied', `${needed} is not signed.`];
  }
  const canonical = [
    req.method, path, query.map(([k, v]) => `${k}=${v}`).join('&'),
    names.map((n) => `${n}:${String(req.headers[n] ?? '').trim().replace(/\s+/g, ' ')}\n`).join(''),
    signed, payload,
  ].join('\n');
  const toSign = ['AWS4-HMAC-SHA256', req.headers['x-amz-date'], `${day}/${region}/s3/aws4_request`,
                  sha256(canonical)].join('\n');
  let key = hmac('AWS4' + secret, day);
  for (const part of [region, 's3', 'aws4_request']) key = hmac(key, part);
  if (hmac(key, toSign).toString('hex') !== signature) {
    return ['SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided. Check your key and signing method.'];
  }
  return null;
}

async function main() {
  const s3 = new S3rver({
    address: '127.0.0.1', port: 0, silent: true, directory: process.argv[2],
    configureBuckets: [{ name: 'backups' }],
  });
  const { port: s3Port } = await s3.run();

  const stats = { requests: 0, faults: 0, aborts: [], signatureFaults: 0, completeErrors: 0,
                  droppedCompletions: 0 };
  let faultEvery = 0;
  let completeErrors = 0;
  let dropCompletions = 0;
  const uploads = new Map();  // uploadId -> { bucket, key, initiated (ms), parts: Map(n -> size) }
  const xmlEscape = (t) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  const xml = (res, text) => {
    const body = '<?xml version="1.0" encoding="UTF-8"?>\n' + text;
    res.writeHead(200, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  };
  const proxy = http.createServer((req, res) => {
    if (req.url.startsWith('/__control')) {
      const n = new URL(req.url, 'http://x').searchParams.get('faultEvery');
      const params = new URL(req.url, 'http://x').searchParams;
      if (req.method === 'POST' && n !== null) faultEvery = Number(n);
      if (req.method === 'POST' && params.get('completeErrors') !== null) {
        completeErrors = Number(params.get('completeErrors'));
      }
      if (req.method === 'POST' && params.get('dropCompletions') !== null) {
        dropCompletions = Number(params.get('dropCompletions'));
      }
      if (req.method === 'POST' && params.get('ageUploads') !== null) {
        for (const u of uploads.values()) u.initiated -= 1000 * Number(params.get('ageUploads'));
      }
      stats.openUploads = [...uploads.values()].map((u) => `/${u.bucket}/${u.key}`);
      const text = JSON.stringify(stats);
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
      return;
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const n = ++stats.requests;
      if (faultEvery > 0 && n % faultEvery === 0) {
        const kind = (n / faultEvery) % 3;
        stats.faults++;
        if (kind === 1) return s3Error(res, 500, 'InternalError', 'We encountered an internal error. Please try again.');
        if (kind === 2) return req.socket.destroy();
        return s3Error(res, 503, 'SlowDown', 'Please reduce your request rate.');
      }
      const token = req.headers['x-amz-security-token'];
      if (token !== undefined && token !== 'good-token') {
        return s3Error(res, 400, 'InvalidToken', 'The provided token is malformed or otherwise invalid.');
      }
      const fault = signatureFault(req, body);
      if (fault) {
        stats.signatureFaults++;
        return s3Error(res, 403, fault[0], fault[1]);
      }
      const [rawPath, rawQuery = ''] = req.url.split('?');
      const query = new URLSearchParams(rawQuery);
      const uploadId = query.get('uploadId');
      if (req.method === 'DELETE' && uploadId !== null) {
        stats.aborts.push(decodeURIComponent(rawPath));
        uploads.delete(uploadId);
        res.writeHead(204);
        return res.end();
      }
      const [, bucket, ...keyParts] = decodeURIComponent(rawPath).split('/');
      const key = keyParts.join('/');
      if (req.method === 'GET' && key === '' && query.has('uploads')) {
        const prefix = query.get('prefix') || '';
        const listed = [...uploads.entries()]
          .filter(([, u]) => u.bucket === bucket && u.key.startsWith(prefix))
          .map(([id, u]) => `<Upload><Key>${xmlEscape(u.key)}</Key><UploadId>${id}</UploadId>` +
               `<Initiated>${new Date(u.initiated).toISOString()}</Initiated></Upload>`);
        return xml(res, `<ListMultipartUploadsResult><Bucket>${bucket}</Bucket>` +
                        `<IsTruncated>false</IsTruncated>${listed.join('')}</ListMultipartUploadsResult>`);
      }
      if (req.method === 'GET' && uploadId !== null) {
        const u = uploads.get(uploadId);
        if (!u) return s3Error(res, 404, 'NoSuchUpload', 'The specified upload does not exist.');
        const parts = [...u.parts.entries()].sort((a, b) => a[0] - b[0])
          .map(([n, size]) => `<Part><PartNumber>${n}</PartNumber><Size>${size}</Size></Part>`);
        return xml(res, `<ListPartsResult><IsTruncated>false</IsTruncated>${parts.join('')}</ListPartsResult>`);
      }
      if (req.method === 'POST' && uploadId !== null && !uploads.has(uploadId)) {
        return s3Error(res, 404, 'NoSuchUpload', 'The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed.');
      }
      if (req.method === 'POST' && uploadId !== null && completeErrors > 0) {
        completeErrors--;
        stats.completeErrors++;
        return xml(res, '<Error><Code>InternalError</Code><Message>We encountered an internal ' +
                        'error. Please try again.</Message></Error>');
      }
      if (req.method === 'PUT' && uploadId !== null && uploads.has(uploadId)) {
        uploads.get(uploadId).parts.set(Number(query.get('partNumber')), body.length);
      }
      const up = http.request({
        host: '127.0.0.1', port: s3Port, method: req.method, path: req.url, headers: req.headers,
      }, (upRes) => {
        if (req.method === 'POST' && (query.has('uploads') || uploadId !== null)) {
          // Begun or completed: the open uploads are kept from these answers.
          const got = [];
          upRes.on('data', (c) => got.push(c));
          upRes.on('error', () => res.destroy());
          upRes.on('end', () => {
            const text = Buffer.concat(got);
            const id = /<UploadId>([^<]+)<\/UploadId>/.exec(text.toString());
            if (upRes.statusCode === 200 && query.has('uploads') && id) {
              uploads.set(id[1], { bucket, key, initiated: Date.now(), parts: new Map() });
            }
            if (upRes.statusCode === 200 && uploadId !== null) {
              uploads.delete(uploadId);
              if (dropCompletions > 0) {
                dropCompletions--;
                stats.droppedCompletions++;
                return req.socket.destroy();
              }
            }
            res.writeHead(upRes.statusCode, upRes.headers);
            res.end(text);
          });
          return;
        }
        res.writeHead(upRes.statusCode, upRes.headers);
        upRes.on('error', () => res.destroy());
        upRes.pipe(res);
      });
      // An answer already begun can only be cut short: the client sees the connection drop, as
      // from a store that failed mid-answer. (Writing an error then would throw and end the
      // fixture, and every later request of the test would wait on retries.)
      up.on('error', (e) => {
        if (res.headersSent) return res.destroy();
        return s3Error(res, 502, 'BadGateway', e.message);
      });
      up.end(body);
    });
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  process.stdout.write(JSON.stringify({ port: proxy.address().port }) + '\n');

  const stop = async () => {
    proxy.close();
    await s3.close();
    process.exit(0);
  };
  // A test holds a pipe to it and closes it to stop the store (even when the test dies); run by
  // hand (standard input a terminal or /dev/null), the store runs until it is killed.
  if (require('fs').fstatSync(0).isFIFO()) {
    process.stdin.on('end', stop);
    process.stdin.on('close', stop);
    process.stdin.resume();
  }
  process.on('SIGTERM', stop);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
