// An OPC UA server for the tests of the OPC UA client bridge, on node-opcua: a fixed set of
// variables of every value type the bridge handles (and a few it does not), under numeric,
// text and GUID node identifiers in namespace 1; values a test sets or scripts, with their
// status and source time; a journal of what clients write; the links of its clients can be
// dropped. Its argument is a JSON text {port, user, password, minPublishingInterval, extra}:
// with a user, sessions must log in with that user name and password, else anonymous
// sessions are taken; minPublishingInterval (ms) is the shortest publishing interval it
// grants a subscription, as a server that publishes slowly revises a faster request; extra
// adds that many Double variables i=100001, i=100002, ... (first value: their number); without
// lists variables of the fixed set that it leaves out (["ns=1;s=Tank"]), readOnly those that
// a client may only read.
// Requests are JSON lines on stdin, each answered by one JSON line on stdout:
//   {op:"set", node, value, status?, src?}   -> {ok}: the value (src: ms since 1970, else
//                                               now) with its status code (default Good)
//   {op:"script", steps:[{node, value, status?, src?, after}]}
//                                            -> {ok}: the same changes, each `after` ms after
//                                               the previous one
//   {op:"read", node}                        -> {ok, value, type, status, src}
//   {op:"writes"}                            -> {ok, writes:[{node, type, value}]}
//   {op:"hints"}                             -> {ok, hints:[ms]}: the timeoutHint of every
//                                               write request so far
//   {op:"sessions"}                          -> {ok, count, users:[...]}: open sessions, and
//                                               the user names of every activation so far
//   {op:"drop"}                              -> {ok}: every client's link cut at once
//   {op:"quit"}
// Events: {ev:"ready", port} once it listens, {ev:"write", node, type, value} per write,
// {ev:"failed", error}.
"use strict";
const readline = require("readline");
const {
  OPCUAServer, Variant, DataType, StatusCodes, coerceStatusCode,
  MessageSecurityMode, SecurityPolicy, Subscription,
} = require("node-opcua");

const cfg = JSON.parse(process.argv[2] || "{}");
const out = (m) => process.stdout.write(JSON.stringify(m) + "\n");

// The variables: node id (namespace 1), data type and first value.
const NODES = [
  ["i=1001", "Boolean", true],
  ["i=1002", "Int32", -7],
  ["i=1003", "Double", 2.5],
  ["i=1004", "Float", 1.5],
  ["i=1005", "String", "text"],
  ["i=1006", "UInt16", 9],
  ["s=Tank", "Double", 10.25],
  ["s=Pump", "Boolean", false],
  ["s=Counter", "Int32", 100],
  ["g=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "Double", 0.125],
  ["g=01234567-89AB-CDEF-0123-456789ABCDEF", "Int32", 42],
  ["g=FEDCBA98-7654-3210-FEDC-BA9876543210", "Boolean", true],
  ["i=1007", "SByte", -5],
  ["i=1008", "Byte", 200],
  ["i=1009", "Int16", -300],
  ["i=1010", "UInt32", 4000000],
  ["i=1011", "UInt32", 3000000000],
  ["i=1012", "Int64", 5],
];

const vars = new Map(); // node id text -> { v, type }
const writes = [];
const hints = [];
const users = [];
let server = null;

const key = (node) => node.replace(/^ns=1;/, "");

function set(req) {
  const entry = vars.get(key(req.node));
  if (!entry) return { ok: false, error: "no such node" };
  const when = req.src === undefined || req.src === null ? new Date() : new Date(req.src);
  entry.v.setValueFromSource(new Variant({ dataType: DataType[entry.type], value: req.value }),
    req.status ? coerceStatusCode(req.status >>> 0) : StatusCodes.Good, when);
  return { ok: true };
}

async function handle(req) {
  switch (req.op) {
    case "set":
      return set(req);
    case "script": {
      let at = 0;
      for (const step of req.steps) {
        at += step.after || 0;
        setTimeout(() => set(step), at);
      }
      return { ok: true };
    }
    case "read": {
      const entry = vars.get(key(req.node));
      if (!entry) return { ok: false, error: "no such node" };
      const dv = entry.v.readValue();
      return { ok: true, value: dv.value.value, type: DataType[dv.value.dataType],
        status: dv.statusCode.value, src: dv.sourceTimestamp ? dv.sourceTimestamp.getTime() : null };
    }
    case "writes":
      return { ok: true, writes };
    case "hints":
      return { ok: true, hints };
    case "sessions":
      return { ok: true, count: server.engine.currentSessionCount, users };
    case "drop":
      for (const ep of server.endpoints) ep.abruptlyInterruptChannels();
      return { ok: true };
    case "quit":
      try { await server.shutdown(0); } catch (e) { /* leaving anyway */ }
      process.exit(0);
  }
  return { ok: false, error: "unknown op" };
}

(async () => {
  if (cfg.minPublishingInterval) Subscription.minimumPublishingInterval = cfg.minPublishingInterval;
  server = new OPCUAServer({
    port: cfg.port,
    // Clients connect without security; a password travels encrypted with the server's
    // certificate, as the user token policy of Basic256Sha256 asks.
    securityPolicies: [SecurityPolicy.None, SecurityPolicy.Basic256Sha256],
    securityModes: [MessageSecurityMode.None, MessageSecurityMode.SignAndEncrypt],
    allowAnonymous: !cfg.user,
    userManager: {
      isValidUser: (user, password) => {
        const ok = user === cfg.user && password === cfg.password;
        if (ok) users.push(user);
        return ok;
      },
    },
    maxConnectionsPerEndpoint: 50,
  });
  const onWrite = server._on_WriteRequest;
  server._on_WriteRequest = function onWriteRequest(message, channel) {
    hints.push(message.request.requestHeader.timeoutHint);
    return onWrite.call(this, message, channel);
  };
  await server.initialize();
  const addressSpace = server.engine.addressSpace;
  const ns = addressSpace.getOwnNamespace();
  const folder = ns.addFolder(addressSpace.rootFolder.objects, { browseName: "Fixture" });
  const without = new Set((cfg.without || []).map(key));
  const nodes = NODES.filter(([id]) => !without.has(id));
  const readOnly = new Set((cfg.readOnly || []).map(key));
  for (let k = 1; k <= (cfg.extra || 0); ++k) nodes.push([`i=${100000 + k}`, "Double", k]);
  for (const [id, type, value] of nodes) {
    const v = ns.addVariable({
      componentOf: folder,
      nodeId: `ns=${ns.index};${id}`,
      browseName: id.replace(/[=;-]/g, "_"),
      dataType: type,
      accessLevel: readOnly.has(id) ? "CurrentRead" : "CurrentRead | CurrentWrite",
      userAccessLevel: readOnly.has(id) ? "CurrentRead" : "CurrentRead | CurrentWrite",
      minimumSamplingInterval: 0,
    });
    v.setValueFromSource(new Variant({ dataType: DataType[type], value }), StatusCodes.Good, new Date());
    vars.set(id, { v, type });
    // A client's write is kept in the journal and then taken as the node's value.
    v._timestamped_set_func = (dv, callback) => {
      const x = dv.value.value;
      const written = { node: `ns=1;${id}`, type: DataType[dv.value.dataType], value: x };
      writes.push(written);
      out({ ev: "write", ...written });
      v.setValueFromSource(dv.value, StatusCodes.Good, new Date());
      callback(null, StatusCodes.Good);
    };
  }
  await server.start();
  out({ ev: "ready", port: cfg.port });
  let chain = Promise.resolve();
  readline.createInterface({ input: process.stdin }).on("line", (line) => {
    chain = chain.then(async () => {
      let req;
      try { req = JSON.parse(line); } catch (e) { return; }
      try { out(await handle(req)); } catch (e) { out({ ok: false, error: e.message }); }
    });
  });
  process.stdin.on("end", () => process.exit(0));
})().catch((e) => { out({ ev: "failed", error: e.message }); process.exit(1); });
