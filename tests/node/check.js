// Independent protocol check: another gRPC implementation (grpc-js) talks to quarndb-server
// using only proto/quarndb.proto. Usage: node check.js HOST:PORT PROTO_FILE
'use strict';
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const assert = require('assert');

const [addr, protoFile] = process.argv.slice(2);
const def = protoLoader.loadSync(protoFile, {keepCase: true, longs: Number, defaults: true});
const proto = grpc.loadPackageDefinition(def);
const db = new proto.QuarnDBService(addr, grpc.credentials.createInsecure());
const deadline = () => ({deadline: Date.now() + 10000});

const unary = (method, req) => new Promise((resolve, reject) => {
  db[method](req, deadline(), (err, res) => (err ? reject(err) : resolve(res)));
});

// Joins the chunks of a server stream; resolves with the replies.
const collect = (call) => new Promise((resolve, reject) => {
  const out = [];
  call.on('data', (m) => out.push(m));
  call.on('error', reject);
  call.on('end', () => resolve(out));
});

const base = {cliId: 'node-check-000000000000000', db: 'nodecheck', coll: 'items'};

async function main() {
  const ping = await unary('Ping', {cliId: base.cliId, cliVer: '4.10.3'});
  assert.ok(ping.srvDLVer.startsWith('4.'), `data layout ${ping.srvDLVer}`);

  const one = await unary('Set', {...base, obj: Buffer.from('{"_id":"n1","n":1}')});
  assert.strictEqual(one.id, 'n1');

  const many = db.SetMany(deadline());
  const replies = collect(many);
  many.write({...base, objs: [Buffer.from('{"_id":"n2","n":2}'), Buffer.from('{"n":3}')]});
  many.end();
  const ids = (await replies).flatMap((r) => r.ids);
  assert.strictEqual(ids.length, 2);
  assert.strictEqual(ids[0], 'n2');

  const conds = JSON.stringify([{fld: 'n', op: '$gte', val: 2}]);
  const found = await collect(db.Find({...base, all: true, conds: Buffer.from(conds)}, deadline()));
  const text = Buffer.concat(found.map((r) => r.objs)).toString();
  const docs = JSON.parse(text).map((b64) => JSON.parse(Buffer.from(b64, 'base64').toString()));
  assert.deepStrictEqual(docs.map((d) => d.doc._id).sort(), ids.slice().sort());
  assert.ok(docs.every((d) => typeof d.meta.ts === 'string'));

  const count = await unary('Count', base);
  assert.strictEqual(count.count, 3);

  await assert.rejects(unary('Get', {...base, docId: 'missing'}),
                       (err) => err.code === grpc.status.NOT_FOUND);

  const chunks = await collect(db.BackupDB({cliId: base.cliId, db: base.db}, deadline()));
  const zip = Buffer.concat(chunks.map((c) => c.bakFile));
  assert.strictEqual(zip.subarray(0, 4).toString('binary'), 'PK\x03\x04');
  console.log(`node check passed: ${ids.length + 1} documents stored, ` +
              `${docs.length} found, backup of ${zip.length} bytes`);
}

main().then(() => process.exit(0), (err) => {
  console.error('node check failed:', err);
  process.exit(1);
});
