// An independent OPC UA client for the tests and the benchmark, on node-opcua. It connects
// to the endpoint given as its argument and then answers one JSON line on stdout for each
// JSON request line on stdin:
//   {op:"browse", node}                 -> {ok, refs:[{id, name, cls}]}
//   {op:"read", node}                   -> {ok, value, type, status, src, srcPico, srv}
//   {op:"write", node, type, value}     -> {ok, status}; value "NaN", "Infinity" or
//                                          "-Infinity" for those numbers, an array for an
//                                          array of that type
//   {op:"subscribe", nodes:[...]}       -> {ok}; later {ev:"change", node, value, status, src}
//   {op:"quiet", on}                    -> {ok}: notifications are only counted (benchmark),
//                                          from now on
//   {op:"stats"}                        -> {ok, count, p50, p99}: latency in ms of the counted
//                                          notifications (arrival minus source time)
//   {op:"sessions", count, timeout}     -> {ok, opened, timeouts:[ms]}: count more sessions on
//                                          a second connection asking for that session
//                                          time-out, left open (they vanish with the program)
//   {op:"quit"}
"use strict";
const readline = require("readline");
const {
  OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, TimestampsToReturn,
  DataType, Variant, VariantArrayType, ClientSubscription, ClientMonitoredItem,
} = require("node-opcua");

const endpoint = process.argv[2];
const out = (m) => process.stdout.write(JSON.stringify(m) + "\n");
let session = null;
let subscription = null;
let quiet = false;
let since = 0; // notifications with an older source time are not counted
const latencies = [];

const time = (d) => (d ? d.getTime() : null);

async function handle(req) {
  switch (req.op) {
    case "browse": {
      const r = await session.browse(req.node);
      return { ok: r.statusCode.isGood(), refs: (r.references || []).map((x) => ({
        id: x.nodeId.toString(), name: x.browseName.name, cls: x.nodeClass })) };
    }
    case "read": {
      const dv = await session.read({ nodeId: req.node, attributeId: AttributeIds.Value }, TimestampsToReturn.Both);
      return { ok: true, value: dv.value.value, type: DataType[dv.value.dataType], status: dv.statusCode.value,
        src: time(dv.sourceTimestamp), srcPico: dv.sourcePicoseconds, srv: time(dv.serverTimestamp) };
    }
    case "write": {
      // JSON has no NaN or infinity: they come as the texts "NaN", "Infinity", "-Infinity".
      const number = (x) => (typeof x === "string" && /^(NaN|-?Infinity)$/.test(x) ? Number(x) : x);
      // A JSON array is written as an array of that type.
      const array = Array.isArray(req.value);
      const value = array ? req.value.map(number) : number(req.value);
      const s = await session.write({ nodeId: req.node, attributeId: AttributeIds.Value,
        value: { value: new Variant({ dataType: DataType[req.type],
          arrayType: array ? VariantArrayType.Array : VariantArrayType.Scalar, value }) } });
      return { ok: true, status: s.value };
    }
    case "subscribe": {
      if (!subscription) {
        subscription = ClientSubscription.create(session, {
          requestedPublishingInterval: 50, requestedLifetimeCount: 6000, requestedMaxKeepAliveCount: 20,
          maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 1 });
      }
      for (const node of req.nodes) {
        const item = ClientMonitoredItem.create(subscription, { nodeId: node, attributeId: AttributeIds.Value },
          { samplingInterval: 0, discardOldest: true, queueSize: 1 }, TimestampsToReturn.Both);
        item.on("changed", (dv) => {
          if (quiet) {
            if (dv.sourceTimestamp && dv.sourceTimestamp.getTime() >= since) latencies.push(Date.now() - dv.sourceTimestamp.getTime());
            return;
          }
          out({ ev: "change", node, value: dv.value.value, status: dv.statusCode.value, src: time(dv.sourceTimestamp) });
        });
      }
      return { ok: true };
    }
    case "quiet":
      quiet = !!req.on;
      since = Date.now();
      latencies.length = 0;
      return { ok: true };
    case "stats": {
      const s = latencies.slice().sort((a, b) => a - b);
      const pick = (q) => (s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : null);
      return { ok: true, count: s.length, p50: pick(0.5), p99: pick(0.99) };
    }
    case "sessions": {
      const more = OPCUAClient.create({
        endpointMustExist: false, securityMode: MessageSecurityMode.None, securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0 }, requestedSessionTimeout: req.timeout,
      });
      await more.connect(endpoint);
      const timeouts = [];
      for (let k = 0; k < req.count; ++k) {
        try { timeouts.push((await more.createSession()).timeout); } catch (e) { break; }
      }
      return { ok: true, opened: timeouts.length, timeouts };
    }
    case "quit":
      try { await session.close(); await client.disconnect(); } catch (e) { /* leaving anyway */ }
      process.exit(0);
  }
  return { ok: false, error: "unknown op" };
}

const client = OPCUAClient.create({
  endpointMustExist: false,
  securityMode: MessageSecurityMode.None,
  securityPolicy: SecurityPolicy.None,
  connectionStrategy: { maxRetry: 50, initialDelay: 200, maxDelay: 500 },
  requestedSessionTimeout: 60000,
});

(async () => {
  await client.connect(endpoint);
  session = await client.createSession();
  out({ ev: "connected" });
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
