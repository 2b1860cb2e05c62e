// The OPC UA program of the opc_ua_cli4 stand-in: the client connections of the library on
// node-opcua, one session and one subscription per connection with a monitored item per tag.
// It talks to the library over file descriptor 3, one JSON line per message:
//   library -> program: connect {c, gen, endpoint, user?, password?, items:[[tag, ns, kind, id]]}
//                         (kind 1 numeric, 0 text, 4 GUID text; tags 0-based)
//                       delete {c, gen}
//                       write {c, gen, tag, code, d, i, b}
//   program -> library: connected {c, gen, ok, error?}
//                       state {c, gen, state}   link state: 2 connection lost, 3 session
//                                               closed, 4 subscription ended or silent
//                       type {c, gen, tag, code} the node's data type as a type code
//                       v {c, gen, tag, code, s, b, i, d, src, srv}   one notification
//                       written {c, gen, tag, s}
//                       log {msg}
// Type codes are the built-in data type number minus one (0 Boolean, 5 Int32, 10 Double);
// time stamps are decimal texts of 100 ns counts since 1601-01-01 UTC. Messages of a
// connection are handled one after the other.
"use strict";
const net = require("net");
const readline = require("readline");
const {
  OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, TimestampsToReturn,
  DataType, Variant, NodeId, NodeIdType, coerceNodeId, UserTokenType,
} = require("node-opcua");

const chan = new net.Socket({ fd: 3, readable: true, writable: true });
const send = (msg) => chan.write(JSON.stringify(msg) + "\n");
const log = (msg) => send({ t: "log", msg: String(msg) });

const CONNECT_MS = 5000;     // connect, session, subscription and items together
const SILENCE_MS = 6000;     // a subscription without keep-alive or data this long is lost
const UA_UNIX_EPOCH = 116444736000000000n;

const conns = new Map();     // c -> the current connection
const chains = new Map();    // c -> the promise its messages are queued on

function uaTime(date, pico) {
  if (!date) return "0";
  const ms = BigInt(date.getTime());
  return String(ms * 10000n + UA_UNIX_EPOCH + BigInt(Math.floor((pico || 0) / 100000)));
}

// A built-in data type number (or the node id of one) as a type code; -1 when not built in.
function codeOf(dataType) {
  const n = typeof dataType === "number" ? dataType
    : dataType && dataType.namespace === 0 && typeof dataType.value === "number" ? dataType.value : 0;
  return n >= 1 && n <= 25 ? n - 1 : -1;
}

function nodeIdOf([, ns, kind, id]) {
  if (kind === 1) return new NodeId(NodeIdType.NUMERIC, id >>> 0, ns);
  if (kind === 4) return new NodeId(NodeIdType.GUID, id, ns);
  // A text that is a whole node id ("ns=2;s=Tank", "i=85") names that node; any other text
  // is a string identifier in the tag's namespace.
  if (/^(ns=\d+;)?[isgb]=/.test(id)) return coerceNodeId(id);
  return new NodeId(NodeIdType.STRING, id, ns);
}

function numbers(variant) {
  const x = variant ? variant.value : null;
  if (typeof x === "boolean") return { b: x, i: x ? 1 : 0, d: x ? 1 : 0 };
  let d = typeof x === "number" ? x : Array.isArray(x) && x.length === 2 && typeof x[0] === "number"
    ? x[0] * 4294967296 + x[1] : 0; // Int64 and UInt64 come as [high, low]
  if (!Number.isFinite(d)) d = 0;
  const i = Math.max(-2147483648, Math.min(2147483647, Math.trunc(d)));
  return { b: d !== 0, i, d };
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  })]).finally(() => clearTimeout(timer));
}

async function close(conn) {
  if (!conn || conn.closed) return;
  conn.closed = true;
  clearInterval(conn.watch);
  try { if (conn.session) await withTimeout(conn.session.close(true), 2000, "close"); } catch (e) { /* gone anyway */ }
  try { await withTimeout(conn.client.disconnect(), 2000, "disconnect"); } catch (e) { /* gone anyway */ }
}

async function connect(m) {
  await close(conns.get(m.c));
  const conn = { c: m.c, gen: m.gen, closed: false, client: null, session: null, codes: [], nodes: [], alive: Date.now() };
  conns.set(m.c, conn);
  const current = () => conns.get(m.c) === conn && !conn.closed;
  const state = (s) => { if (current()) send({ t: "state", c: m.c, gen: m.gen, state: s }); };
  conn.client = OPCUAClient.create({
    applicationName: "Tamrel",
    endpointMustExist: false,
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    // The gateway reconnects on its own: one attempt per connect.
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    requestedSessionTimeout: 60000,
    keepSessionAlive: false,
  });
  conn.client.on("connection_lost", () => state(2));
  conn.client.on("close", () => state(2));
  const nodes = [];
  const tags = [];
  for (const item of m.items) {
    try {
      const nodeId = nodeIdOf(item);
      nodes.push(nodeId);
      tags.push(item[0]);
      conn.nodes[item[0]] = nodeId;
    } catch (e) { log(`connection ${m.c + 1} tag ${item[0] + 1}: ${e.message}`); }
  }
  await withTimeout((async () => {
    await conn.client.connect(m.endpoint);
    conn.session = await conn.client.createSession(
      m.user !== undefined ? { type: UserTokenType.UserName, userName: m.user, password: m.password } : undefined);
    conn.session.on("session_closed", () => state(3));
    // The data types first, so that a tag's type is known before its first value.
    if (nodes.length) {
      const types = await conn.session.read(nodes.map((nodeId) => ({ nodeId, attributeId: AttributeIds.DataType })));
      types.forEach((dv, k) => {
        const code = dv.statusCode.isGood() ? codeOf(dv.value.value) : -1;
        conn.codes[tags[k]] = code;
        if (code >= 0) send({ t: "type", c: m.c, gen: m.gen, tag: tags[k], code });
      });
    }
    const sub = await conn.session.createSubscription2({
      requestedPublishingInterval: 100, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 10,
      maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1,
    });
    sub.on("keepalive", () => { conn.alive = Date.now(); });
    sub.on("terminated", () => state(4));
    sub.on("internal_error", () => state(4));
    if (nodes.length) {
      const group = await sub.monitorItems(nodes.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })),
        { samplingInterval: 0, discardOldest: true, queueSize: 1 }, TimestampsToReturn.Both);
      group.on("changed", (item, dv, k) => {
        conn.alive = Date.now();
        if (!current()) return;
        const tag = tags[k];
        const vcode = dv.value ? codeOf(dv.value.dataType) : -1;
        if (vcode >= 0) conn.codes[tag] = vcode;
        send({ t: "v", c: m.c, gen: m.gen, tag, code: conn.codes[tag] === undefined ? -1 : conn.codes[tag],
          s: dv.statusCode.value >>> 0, ...numbers(dv.value),
          src: uaTime(dv.sourceTimestamp, dv.sourcePicoseconds), srv: uaTime(dv.serverTimestamp, dv.serverPicoseconds) });
      });
    }
  })(), CONNECT_MS, "connect");
  conn.watch = setInterval(() => { if (Date.now() - conn.alive > SILENCE_MS) state(4); }, 1000);
}

async function write(m) {
  const conn = conns.get(m.c);
  if (!conn || conn.closed || conn.gen !== m.gen || !conn.session) return;
  // Only the three value types are written, each with the node's own data type.
  const code = conn.codes[m.tag] !== undefined && conn.codes[m.tag] >= 0 ? conn.codes[m.tag] : m.code;
  let variant;
  if (code === 0) variant = new Variant({ dataType: DataType.Boolean, value: !!m.b });
  else if (code === 5) variant = new Variant({ dataType: DataType.Int32, value: m.i | 0 });
  else if (code === 10) variant = new Variant({ dataType: DataType.Double, value: m.d });
  else { log(`connection ${m.c + 1} tag ${m.tag + 1}: type ${code} is not written`); return; }
  const nodeId = conn.nodes[m.tag];
  if (!nodeId) return;
  const s = await withTimeout(conn.session.write({ nodeId, attributeId: AttributeIds.Value, value: { value: variant } }),
    3000, "write");
  send({ t: "written", c: m.c, gen: m.gen, tag: m.tag, s: s.value >>> 0 });
}

function handle(m) {
  if (m.t === "connect") {
    return connect(m).then(
      () => send({ t: "connected", c: m.c, gen: m.gen, ok: true }),
      async (e) => {
        send({ t: "connected", c: m.c, gen: m.gen, ok: false, error: e.message });
        await close(conns.get(m.c));
      });
  }
  if (m.t === "delete") return close(conns.get(m.c));
  if (m.t === "write") return write(m).catch((e) => log(`connection ${m.c + 1} write: ${e.message}`));
  return Promise.resolve();
}

readline.createInterface({ input: chan }).on("line", (line) => {
  let m;
  try { m = JSON.parse(line); } catch (e) { return; }
  // Writes of a connection wait for its connect, deletes for its writes.
  const c = typeof m.c === "number" ? m.c : -1;
  const next = (chains.get(c) || Promise.resolve()).then(() => handle(m)).catch(() => {});
  chains.set(c, next);
});
chan.on("close", () => process.exit(0));
chan.on("error", () => process.exit(0));
process.on("SIGTERM", () => process.exit(0));
