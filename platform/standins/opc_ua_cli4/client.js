// The OPC UA program of the opc_ua_cli4 stand-in: the client connections of the library on
// node-opcua, one session and one subscription per connection with a monitored item per tag.
// It talks to the library over file descriptor 3, one JSON line per message:
//   library -> program: connect {c, gen, endpoint, user?, password?, timeout,
//                                items:[[tag, ns, kind, id]]}
//                         (kind 1 numeric, 0 text, 4 GUID text; tags 0-based; timeout: ms
//                         for reading the tags' types and monitoring them, which follow the
//                         answer to the connect)
//                       delete {c, gen}
//                       write {c, gen, tag, code, d, i, b}
//   program -> library: ready {}                 once node-opcua is loaded
//                       fatal {msg}              it cannot run, and ends
//                       connected {c, gen, ok, error?}
//                       state {c, gen, state}   link state: 2 connection lost, 3 session
//                                               closed, 4 subscription ended or silent
//                       type {c, gen, tag, code} the node's data type as a type code
//                       v {c, gen, tag, code, s, b, i, d, src, srv}   one notification
//                       written {c, gen, tag, s}
//                       log {msg, key?}         lines of one key, which a peer can
//                                               repeat at will, are written at most once
//                                               a second
//                       beat {}                  every second, so that the library knows
//                                                the program is alive
// Type codes: 0 Boolean; 5 for SByte, Byte, Int16, UInt16, Int32 and UInt32 (a UInt32 value
// above the Int32 range comes with BadOutOfRange); 10 for Float (as the shortest decimal that
// reads back as the same Float) and Double; -1 for any other type, which is logged once per
// node. Every status of Good severity is 0. Writes use the node's own data type and refuse a
// value outside its range. Time stamps are decimal texts of 100 ns counts since 1601-01-01
// UTC. Messages of a connection are handled one after the other. Its writes go one at a
// time: each waits until the one before is answered, so that a server or path that stalls
// holds at most one of them. A write without an answer within WRITE_MS (which is also the
// timeoutHint it carries) resets its connection at once: nothing of it still in our buffers
// or on the way may reach the server later. The write is then not confirmed (the server's
// host may have taken it before it stalled) and the link is lost; the writes waiting behind
// it are dropped, never written, with one line that counts them. A connection deleted while
// a write waits for its answer is reset rather than closed.
"use strict";
const net = require("net");
const readline = require("readline");

const chan = new net.Socket({ fd: 3, readable: true, writable: true });
const send = (msg) => chan.write(JSON.stringify(msg) + "\n");
const log = (msg, key) => send({ t: "log", msg: String(msg), key });

let opcua;
try {
  opcua = require("node-opcua");
} catch (e) {
  chan.end(JSON.stringify({ t: "fatal", msg: `node-opcua cannot be loaded: ${e.message.split("\n")[0]}` }) + "\n",
    () => process.exit(3));
}
const {
  OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, TimestampsToReturn,
  DataType, Variant, NodeId, NodeIdType, coerceNodeId, coerceStatusCode, UserTokenType, WriteRequest,
  ClientSecureChannelLayer,
} = opcua || {};

const WRITE_MS = 3000;       // a write's answer, and the timeoutHint it carries
if (opcua) {
  // node-opcua raises every timeoutHint below 5 s to 5 s; ours is the write's own time-out.
  ClientSecureChannelLayer.minTransactionTimeout = Math.min(ClientSecureChannelLayer.minTransactionTimeout, WRITE_MS);
  // The break of a channel (what a reset of ours calls) resets the socket, so that what is
  // unsent is dropped rather than delivered before a FIN.
  const { TCP_transport } = require("node-opcua-transport");
  TCP_transport.prototype.forceConnectionBreak = function forceConnectionBreak() {
    if (this._socket) this._socket.resetAndDestroy();
  };
}

const CONNECT_MS = 5000;     // connect, session and subscription together
const ITEMS_MS = 5000;       // the tags' types and monitored items (unless given)
// A subscription without keep-alive or data this long is lost: at least this, and half as
// long again as the keep-alive period the server granted, and 2 s more.
const SILENCE_MS = 6000;
const UA_UNIX_EPOCH = 116444736000000000n;
const BAD_OUT_OF_RANGE = 0x803c0000;

const conns = new Map();     // c -> the current connection
const chains = new Map();    // c -> the promise its messages are queued on

function uaTime(date, pico) {
  if (!date) return "0";
  const ms = BigInt(date.getTime());
  return String(ms * 10000n + UA_UNIX_EPOCH + BigInt(Math.floor((pico || 0) / 100000)));
}

// Built-in data type numbers.
const T = { Boolean: 1, SByte: 2, Byte: 3, Int16: 4, UInt16: 5, Int32: 6, UInt32: 7, Float: 10, Double: 11 };
// The range of each integer type.
const RANGE = {
  [T.SByte]: [-128, 127], [T.Byte]: [0, 255], [T.Int16]: [-32768, 32767], [T.UInt16]: [0, 65535],
  [T.Int32]: [-2147483648, 2147483647], [T.UInt32]: [0, 4294967295],
};

// A built-in data type number (or the node id of one); 0 when not built in.
function builtIn(dataType) {
  const n = typeof dataType === "number" ? dataType
    : dataType && dataType.namespace === 0 && typeof dataType.value === "number" ? dataType.value : 0;
  return n >= 1 && n <= 25 ? n : 0;
}

// The type code a built-in data type is delivered as; -1 when it is not delivered.
function codeOf(type) {
  if (type === T.Boolean) return 0;
  if (RANGE[type]) return 5;
  if (type === T.Float || type === T.Double) return 10;
  return -1;
}

// A Float as the shortest decimal that reads back as the same Float.
function floatValue(x) {
  const f = Math.fround(x);
  if (!Number.isFinite(f)) return f;
  for (let p = 1; p < 9; ++p) {
    const d = Number(f.toPrecision(p));
    if (Math.fround(d) === f) return d;
  }
  return f;
}

function nodeIdOf([, ns, kind, id]) {
  if (kind === 1) return new NodeId(NodeIdType.NUMERIC, id >>> 0, ns);
  if (kind === 4) return new NodeId(NodeIdType.GUID, id, ns);
  // A text that is a whole node id ("ns=2;s=Tank", "i=85") names that node; any other text
  // is a string identifier in the tag's namespace.
  if (/^(ns=\d+;)?[isgb]=/.test(id)) return coerceNodeId(id);
  return new NodeId(NodeIdType.STRING, id, ns);
}

// The value and status of one notification as the library takes them.
function reading(type, dv) {
  const x = dv.value ? dv.value.value : null;
  const status = dv.statusCode.value >>> 0;
  const s = status >>> 30 === 0 ? 0 : status; // Good severity: good
  if (typeof x === "boolean") return { s, b: x, i: x ? 1 : 0, d: x ? 1 : 0 };
  if (typeof x !== "number" || !Number.isFinite(x)) return { s: s === 0 && x !== null ? BAD_OUT_OF_RANGE : s, b: false, i: 0, d: 0 };
  const d = type === T.Float ? floatValue(x) : x;
  if (codeOf(type) === 5 && (d < -2147483648 || d > 2147483647)) return { s: BAD_OUT_OF_RANGE, b: false, i: 0, d: 0 };
  return { s, b: d !== 0, i: Math.max(-2147483648, Math.min(2147483647, Math.trunc(d))), d };
}

// A node that the server refuses or has lost (its type not read, its monitored item refused,
// a bad status in a notification) makes its tag invalid, with a line for each tag and cause:
// "c:tag" -> the status code last logged; a good value clears it. Within a cause the line is
// not repeated, also across reconnects; a node that keeps changing cause is a line a second.
const badCause = new Map();
function noteStatus(conn, tag, status) {
  const key = `${conn.c}:${tag}`;
  if (status === 0) {
    badCause.delete(key);
    return;
  }
  if (badCause.get(key) === status) return;
  badCause.set(key, status);
  log(`connection ${conn.c + 1} tag ${tag + 1} (${conn.nodes[tag]}): ${coerceStatusCode(status).toString()}; the tag is ` +
    "invalid until the node gives a good value", `node ${key}`);
}
// The tag of a node refused with that status code: invalid.
function refused(conn, tag, statusCode) {
  const s = statusCode.value >>> 0;
  send({ t: "v", c: conn.c, gen: conn.gen, tag, code: -1, s, b: false, i: 0, d: 0, src: "0", srv: "0" });
  noteStatus(conn, tag, s);
}

// Nodes of a type that is not delivered, each logged once: "c:tag:node".
const unsupported = new Set();
function noteUnsupported(conn, tag, type) {
  const key = `${conn.c}:${tag}:${conn.nodes[tag]}`;
  if (unsupported.has(key)) return;
  unsupported.add(key);
  const name = type ? DataType[type] || `data type ${type}` : "an unknown data type";
  log(`connection ${conn.c + 1} tag ${tag + 1} (${conn.nodes[tag]}): ${name} is neither read nor written`);
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  })]).finally(() => clearTimeout(timer));
}

// Resets the connection's socket at once; the link is lost, and the writes waiting go.
function reset(conn, why) {
  if (!conn || conn.closed) return;
  log(`connection ${conn.c + 1}: ${why}; the connection is reset`);
  conn.closed = true;
  if (conn.waiting.length)
    log(`connection ${conn.c + 1}: ${conn.waiting.length} waiting write(s) dropped with the reset, not written`);
  conn.waiting.length = 0;
  clearInterval(conn.watch);
  if (conns.get(conn.c) === conn) send({ t: "state", c: conn.c, gen: conn.gen, state: 2 });
  try { if (conn.client && conn.client._secureChannel) conn.client._secureChannel.forceConnectionBreak(); } catch (e) { /* gone anyway */ }
  conn.client.disconnect().catch(() => {});
}

async function close(conn) {
  if (!conn || conn.closed) return;
  if (conn.writing) {
    reset(conn, "deleted with a write not answered");
    return;
  }
  conn.closed = true;
  clearInterval(conn.watch);
  try { if (conn.session) await withTimeout(conn.session.close(true), 2000, "close"); } catch (e) { /* gone anyway */ }
  try { await withTimeout(conn.client.disconnect(), 2000, "disconnect"); } catch (e) { /* gone anyway */ }
}

async function connect(m) {
  await close(conns.get(m.c));
  const conn = { c: m.c, gen: m.gen, closed: false, client: null, session: null, types: [], nodes: [], alive: Date.now(),
    writing: false, waiting: [] };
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
  let sub = null;
  await withTimeout((async () => {
    await conn.client.connect(m.endpoint);
    conn.session = await conn.client.createSession(
      m.user !== undefined ? { type: UserTokenType.UserName, userName: m.user, password: m.password } : undefined);
    conn.session.on("session_closed", () => state(3));
    sub = await conn.session.createSubscription2({
      requestedPublishingInterval: 100, requestedLifetimeCount: 600, requestedMaxKeepAliveCount: 10,
      maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1,
    });
    conn.silenceMs = Math.max(SILENCE_MS, 1.5 * sub.publishingInterval * sub.maxKeepAliveCount + 2000);
    sub.on("keepalive", () => { conn.alive = Date.now(); });
    sub.on("terminated", () => state(4));
    sub.on("internal_error", () => state(4));
  })(), CONNECT_MS, "connect");
  conn.alive = Date.now();
  conn.watch = setInterval(() => { if (Date.now() - conn.alive > conn.silenceMs) state(4); }, 1000);
  // Connected; the values come as the tags are monitored, however many they are. A failure
  // there is a lost link.
  send({ t: "connected", c: m.c, gen: m.gen, ok: true });
  try {
    await withTimeout(monitor(conn, m, sub, nodes, tags, current), m.timeout || ITEMS_MS, "monitoring the tags");
  } catch (e) {
    if (current()) {
      log(`connection ${m.c + 1}: ${e.message}`);
      state(4);
    }
  }
}

// The tags' data types (so that each is known before its first value), then a monitored item
// for each tag.
async function monitor(conn, m, sub, nodes, tags, current) {
  if (!nodes.length) return;
  const types = await conn.session.read(nodes.map((nodeId) => ({ nodeId, attributeId: AttributeIds.DataType })));
  types.forEach((dv, k) => {
    if (!dv.statusCode.isGood()) {
      if (current()) refused(conn, tags[k], dv.statusCode);
      return;
    }
    const type = builtIn(dv.value.value);
    conn.types[tags[k]] = type;
    const code = codeOf(type);
    if (code >= 0) send({ t: "type", c: m.c, gen: m.gen, tag: tags[k], code });
    else noteUnsupported(conn, tags[k], type);
  });
  const group = await sub.monitorItems(nodes.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })),
    { samplingInterval: 0, discardOldest: true, queueSize: 1 }, TimestampsToReturn.Both);
  group.monitoredItems.forEach((item, k) => {
    if (current() && item.statusCode && !item.statusCode.isGood()) refused(conn, tags[k], item.statusCode);
  });
  group.on("changed", (item, dv, k) => {
    conn.alive = Date.now();
    if (!current()) return;
    const tag = tags[k];
    const vtype = dv.value ? builtIn(dv.value.dataType) : 0;
    if (vtype) conn.types[tag] = vtype;
    const type = conn.types[tag] || 0;
    const code = codeOf(type);
    const r = reading(type, dv);
    // A type that is not delivered has its own line; any other bad status is the node's.
    if (code < 0 && type) noteUnsupported(conn, tag, type);
    else noteStatus(conn, tag, r.s);
    send({ t: "v", c: m.c, gen: m.gen, tag, code, ...r,
      src: uaTime(dv.sourceTimestamp, dv.sourcePicoseconds), srv: uaTime(dv.serverTimestamp, dv.serverPicoseconds) });
  });
}

// A command refused here is logged; a master can repeat it at will, so the lines of one
// cause and tag come at most once a second.
async function write(m) {
  const conn = conns.get(m.c);
  const what = `connection ${m.c + 1} tag ${m.tag + 1}`;
  const refuse = (why, cause) => log(`${what}: ${why}, not written`, `${cause} ${m.c}:${m.tag}`);
  if (!conn || conn.closed || conn.gen !== m.gen || !conn.session) {
    refuse(`the write of ${m.d} came after the connection ended`, "ended");
    return;
  }
  // The node's own data type; an integer type takes the value truncated, within its range.
  const type = conn.types[m.tag] || 0;
  let variant;
  if (type === T.Boolean) {
    variant = new Variant({ dataType: DataType.Boolean, value: !!m.b });
  } else if (RANGE[type]) {
    const v = Math.trunc(m.d);
    if (v < RANGE[type][0] || v > RANGE[type][1]) { refuse(`${m.d} is out of the range of ${DataType[type]}`, "range"); return; }
    variant = new Variant({ dataType: type, value: v });
  } else if (type === T.Float) {
    if (Math.abs(m.d) > 3.4028234663852886e38) { refuse(`${m.d} is out of the range of Float`, "range"); return; }
    variant = new Variant({ dataType: DataType.Float, value: m.d });
  } else if (type === T.Double) {
    variant = new Variant({ dataType: DataType.Double, value: m.d });
  } else {
    refuse(`${type ? DataType[type] || `data type ${type}` : "a node of unknown type"} is`, "type");
    return;
  }
  const nodeId = conn.nodes[m.tag];
  if (!nodeId) return;
  // The next message of the connection goes now; the write waits for the one before it.
  conn.waiting.push({ tag: m.tag, what, variant, nodeId });
  writeNext(conn);
}

// Sends the connection's oldest waiting write unless one is waiting for its answer.
function writeNext(conn) {
  if (conn.writing || conn.closed || !conn.waiting.length) return;
  const { tag, what, variant, nodeId } = conn.waiting.shift();
  const request = new WriteRequest({
    requestHeader: { timeoutHint: WRITE_MS },
    nodesToWrite: [{ nodeId, attributeId: AttributeIds.Value, value: { value: variant } }],
  });
  const answer = new Promise((resolve, reject) => conn.session.performMessageTransaction(request,
    (err, response) => (err ? reject(err) : resolve(response))));
  conn.writing = true;
  withTimeout(answer, WRITE_MS, "write").then((response) => {
    conn.writing = false;
    const result = response.responseHeader.serviceResult;
    const node = response.results && response.results[0];
    if (!result.isGood()) log(`${what} write: ${result.toString()}`);
    else if (node && !node.isGood())
      log(`${what}: write of ${variant.value} refused by the server: ${node.toString()}, not written`, `refused ${conn.c}:${tag}`);
    if (result.isGood()) send({ t: "written", c: conn.c, gen: conn.gen, tag, s: node ? node.value >>> 0 : 0 });
    writeNext(conn);
  }, (e) => {
    conn.writing = false;
    if (conn.closed) {
      log(`${what}: write of ${variant.value} not confirmed: the connection ended before its answer`);
      return;
    }
    log(`${what}: write of ${variant.value} not confirmed (${e.message})`);
    reset(conn, `a write had no answer within ${WRITE_MS} ms`);
  });
}

function handle(m) {
  if (m.t === "connect") {
    // connect() answers a connect that succeeds itself.
    return connect(m).catch(async (e) => {
      send({ t: "connected", c: m.c, gen: m.gen, ok: false, error: e.message });
      await close(conns.get(m.c));
    });
  }
  if (m.t === "delete") return close(conns.get(m.c));
  if (m.t === "write") return write(m).catch((e) => log(`connection ${m.c + 1} write: ${e.message}`));
  return Promise.resolve();
}

if (opcua) send({ t: "ready" });
if (opcua) setInterval(() => send({ t: "beat" }), 1000);
if (opcua) readline.createInterface({ input: chan }).on("line", (line) => {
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
