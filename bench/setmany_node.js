// The Node.js side of scripts/bench_setmany.sh: the same SetMany as bench/setmany_client, made
// with @grpc/grpc-js from proto/quarndb.proto alone: N documents of about B bytes, messages of
// 8192 documents, replies read as they come. Prints docs, seconds and docs/s.
// Usage: node setmany_node.js HOST:PORT PROTO_FILE COLL [N] [B]
'use strict';
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const [addr, protoFile, coll, nArg, bArg] = process.argv.slice(2);
const docs = Number(nArg || 1000000);
const docBytes = Number(bArg || 1024);
const batch = 8192;

const def = protoLoader.loadSync(protoFile, {keepCase: true, longs: Number, defaults: true});
const proto = grpc.loadPackageDefinition(def);
const db = new proto.QuarnDBService(addr, grpc.credentials.createInsecure(), {
  'grpc.max_send_message_length': -1,
  'grpc.max_receive_message_length': -1,
});

// Document i exactly as bench/setmany_client.cc makes it.
function makeDoc(i) {
  const seq = String(i);
  const head = `{"_id":"doc${seq.padStart(7, '0')}","seq":${seq},"text":"`;
  const pad = docBytes - head.length - 2;
  let text = '';
  for (let k = 0; k < pad; ++k) text += String.fromCharCode(97 + ((i + k) % 26));
  return Buffer.from(head + text + '"}');
}

async function main() {
  const texts = new Array(docs);
  for (let i = 0; i < docs; ++i) texts[i] = makeDoc(i);

  const cpuStart = process.cpuUsage();
  const start = process.hrtime.bigint();
  const call = db.SetMany();
  let ids = 0;
  const done = new Promise((resolve, reject) => {
    call.on('data', (res) => { ids += res.ids.length; });
    call.on('error', reject);
    call.on('end', resolve);
  });
  for (let i = 0; i < docs; i += batch) {
    const msg = {cliId: 'node-bench-0000000000000000', db: 'bench', coll, mode: 0, ttl: 0,
                 timeout: 0, extMeta: Buffer.alloc(0), objs: texts.slice(i, i + batch)};
    if (!call.write(msg)) await new Promise((resolve) => call.once('drain', resolve));
  }
  call.end();
  await done;
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  const cpu = process.cpuUsage(cpuStart);
  if (ids !== docs) throw new Error(`${ids} identifiers for ${docs} documents`);
  console.log(`docs ${docs}\nseconds ${secs.toFixed(3)}\ndocs/s ${(docs / secs).toFixed(0)}\n` +
              `cpu_seconds ${((cpu.user + cpu.system) / 1e6).toFixed(3)}`);
}

main().then(() => process.exit(0), (err) => {
  console.error('node SetMany failed:', err);
  process.exit(1);
});
