// The OPC UA program of the opc_ua4 stand-in: an OPC UA server on node-opcua whose address
// space, values, status codes and time stamps come from the library over file descriptor 3,
// one JSON line per message; what clients write goes back the same way and is never stored
// here: a variable shows only what the library pushed (the tag's value once the gateway took
// or refused the write). A write of NaN or an infinity is refused with BadOutOfRange, one of
// an array (every variable is a scalar) with BadTypeMismatch.
//   library -> program: init {port,name,folders:[[id,name]],vars:[[n,name,type,folder]]},
//                       v {n,k,i,d,s,src,srv}, q {n,s,src,srv}, stop
//   program -> library: ready {port}, w {n,i,d,b}, log {msg, key?} (lines of one key, which
//                       clients can repeat at will, are written at most once a second),
//                       fatal {msg} (it cannot run, and ends),
//                       beat {} every second (the library knows the program is alive)
// The server takes MAX_SESSIONS sessions, grants a session time-out of at most
// MAX_SESSION_TIMEOUT_MS (a client that vanishes frees its session within it), and keeps at
// most MAX_SENT_MESSAGES notification messages per subscription that the client has not
// acknowledged (the oldest go): a subscriber that stops acknowledging costs a bounded memory.
"use strict";
const net = require("net");
const readline = require("readline");

const chan = new net.Socket({ fd: 3, readable: true, writable: true });
const send = (msg) => chan.write(JSON.stringify(msg) + "\n");
const log = (msg, key) => send({ t: "log", msg: String(msg), key });

// Why the program cannot run, as its last message.
const fatal = (msg, code) => chan.end(JSON.stringify({ t: "fatal", msg: String(msg) }) + "\n", () => process.exit(code));

let opcua;
try {
  opcua = require("node-opcua");
} catch (e) {
  fatal(`node-opcua cannot be loaded: ${e.message.split("\n")[0]}`, 3);
}
const {
  OPCUAServer, Variant, VariantArrayType, DataType, DataValue, StatusCodes, coerceStatusCode,
  MessageSecurityMode, SecurityPolicy, Subscription,
} = opcua || {};

const MAX_SESSIONS = 100;
const MAX_SESSION_TIMEOUT_MS = 60000;
const MAX_SENT_MESSAGES = 20;
const VARS_PER_TURN = 1000; // variables built before the program lets its beat and I/O run
if (opcua) {
  // node-opcua grants up to 50 minutes: the request is cut to our bound first.
  const createSession = OPCUAServer.prototype._on_CreateSessionRequest;
  OPCUAServer.prototype._on_CreateSessionRequest = function onCreateSession(message, channel) {
    const r = message.request;
    if (r && !(r.requestedSessionTimeout > 0 && r.requestedSessionTimeout <= MAX_SESSION_TIMEOUT_MS))
      r.requestedSessionTimeout = MAX_SESSION_TIMEOUT_MS;
    return createSession.call(this, message, channel);
  };
  Subscription.prototype.discardOldSentNotifications = function discardOldSentNotifications() {
    const sent = this._sent_notification_messages;
    if (sent.length > MAX_SENT_MESSAGES) sent.splice(0, sent.length - MAX_SENT_MESSAGES);
  };
}

let server = null;
const vars = new Map(); // tag number -> { v, type }
const early = []; // pushes that arrive while the server is being built

const UA_UNIX_EPOCH = 116444736000000000n;
function uaTime(text) {
  const rel = BigInt(text) - UA_UNIX_EPOCH;
  let ms = rel / 10000n;
  let rest = rel % 10000n;
  if (rest < 0n) { rest += 10000n; ms -= 1n; }
  return { date: new Date(Number(ms)), pico: Number(rest) * 100000 };
}

function status(s) {
  return s === 0 ? StatusCodes.Good : coerceStatusCode(s >>> 0);
}

function apply(msg) {
  const entry = vars.get(msg.n);
  if (!entry) return;
  const src = uaTime(msg.src), srv = uaTime(msg.srv);
  let variant;
  if (msg.t === "v") {
    const d = msg.d === null ? NaN : msg.d;
    variant = entry.type === 0
      ? new Variant({ dataType: DataType.Boolean, value: d !== 0 })
      : new Variant({ dataType: DataType.Double, value: d });
  } else {
    variant = entry.v.$dataValue.value; // the value stays, only its status changes
  }
  entry.v._internal_set_dataValue(new DataValue({
    value: variant, statusCode: status(msg.s),
    sourceTimestamp: src.date, sourcePicoseconds: src.pico,
    serverTimestamp: srv.date, serverPicoseconds: srv.pico,
  }));
}

async function build(init) {
  server = new OPCUAServer({
    port: init.port,
    buildInfo: { productName: init.name || "Tamrel", manufacturerName: "Tamrel" },
    securityPolicies: [SecurityPolicy.None],
    securityModes: [MessageSecurityMode.None],
    allowAnonymous: true,
    maxConnectionsPerEndpoint: MAX_SESSIONS,
    serverCapabilities: { maxSessions: MAX_SESSIONS },
  });
  await server.initialize();
  const addressSpace = server.engine.addressSpace;
  const ns = addressSpace.getOwnNamespace();
  const folders = new Map();
  for (const [id, name] of init.folders) {
    try {
      folders.set(id, ns.addFolder(addressSpace.rootFolder.objects, { nodeId: `ns=${ns.index};i=${id}`, browseName: name }));
    } catch (e) { log(`folder ${id} ${name}: ${e.message}`); }
  }
  let built = 0;
  for (const [n, name, type, folderId] of init.vars) {
    if (++built % VARS_PER_TURN === 0) await new Promise(setImmediate);
    const folder = folders.get(folderId) || addressSpace.rootFolder.objects;
    const boolean = type === 0;
    try {
      const v = ns.addVariable({
        organizedBy: folder,
        nodeId: `ns=${ns.index};i=${n}`,
        browseName: name,
        dataType: boolean ? "Boolean" : "Double",
        accessLevel: "CurrentRead | CurrentWrite",
        userAccessLevel: "CurrentRead | CurrentWrite",
        minimumSamplingInterval: 0,
      });
      v._internal_set_dataValue(new DataValue({
        value: new Variant({ dataType: boolean ? DataType.Boolean : DataType.Double, value: boolean ? false : 0 }),
        statusCode: StatusCodes.BadWaitingForInitialData,
      }));
      // A client's write goes to the library; the tag's value comes back as a push. node-opcua
      // stores the data value it hands to the setter: that is given the variable's own value,
      // so the write itself changes nothing a client reads.
      v._timestamped_set_func = (dataValue, callback) => {
        const x = dataValue.value.value;
        const scalar = dataValue.value.arrayType === VariantArrayType.Scalar;
        // Whatever the setter answers, node-opcua stores the data value it was given.
        const own = v.$dataValue;
        dataValue.value = own.value;
        dataValue.statusCode = own.statusCode;
        dataValue.sourceTimestamp = own.sourceTimestamp;
        dataValue.sourcePicoseconds = own.sourcePicoseconds;
        dataValue.serverTimestamp = own.serverTimestamp;
        dataValue.serverPicoseconds = own.serverPicoseconds;
        if (!scalar) {
          log(`write of an array to ns=${ns.index};i=${n} (${name}) refused: the variable is a scalar`, "array");
          callback(null, StatusCodes.BadTypeMismatch);
          return;
        }
        if (boolean) {
          send({ t: "w", n, i: x ? 1 : 0, d: x ? 1 : 0, b: !!x });
        } else {
          const d = Number(x);
          if (!Number.isFinite(d)) {
            log(`write of ${d} to ns=${ns.index};i=${n} (${name}) refused: not a finite number`, "not finite");
            callback(null, StatusCodes.BadOutOfRange);
            return;
          }
          const i = Math.max(-2147483648, Math.min(2147483647, Math.trunc(d)));
          send({ t: "w", n, i, d, b: d !== 0 });
        }
        callback(null, StatusCodes.Good);
      };
      vars.set(n, { v, type });
    } catch (e) { log(`variable ${n} ${name}: ${e.message}`); }
  }
  for (const m of early.splice(0)) apply(m);
  await server.start();
  send({ t: "ready", port: init.port });
}

let building = null;
async function stop() {
  try { if (building) await building; if (server) await server.shutdown(0); } catch (e) { /* ending anyway */ }
  process.exit(0);
}

if (opcua) setInterval(() => send({ t: "beat" }), 1000);
if (opcua) readline.createInterface({ input: chan }).on("line", (line) => {
  let msg;
  try { msg = JSON.parse(line); } catch (e) { return; }
  if (msg.t === "init") {
    if (!building) building = build(msg).catch((e) => fatal(`server: ${e.message}`, 2));
  } else if (msg.t === "v" || msg.t === "q") {
    if (server && vars.size) apply(msg); else early.push(msg);
  } else if (msg.t === "stop") {
    stop();
  }
});
chan.on("close", () => process.exit(0));
chan.on("error", () => process.exit(0));
process.on("SIGTERM", () => stop());
