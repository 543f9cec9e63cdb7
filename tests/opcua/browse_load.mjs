// Measures what Browse loops of anonymous OPC UA clients cost the plant,
// in processes of their own so that no client's work delays another's.
// Role "browse" repeats a Browse of 1,000 x the Objects folder, one request
// outstanding, until killed, and prints its count every 5 s. Role
// "measure", for one phase: a subscriber's values a second on ten 100 ms
// signals (ns=9;i=1..10, sampling = publishing = 100 ms, queue 1), root's
// operator-door login times (a new TCP connection started every login
// period, 100 ms unless given, one at a time: a login that takes longer
// delays the next) and the CPU of the server's threads from /proc; one
// JSON line. A 30 s phase so gives about 300 logins, enough for a p95.
// Usage: node browse_load.mjs browse|measure <opc.tcp url> <sessions port>
//        <server pid> [seconds] [pki folder] [login period ms]
import net from "node:net";
import fs from "node:fs";
import opcua from "node-opcua-client";
import { createClient } from "./node_client.mjs";

const { AttributeIds, BrowseDirection, ClientMonitoredItem, TimestampsToReturn } =
  opcua;

const [
  role,
  url,
  sessionsPort,
  pid,
  secondsText = "10",
  pki = "./pki",
  loginPeriodText = "100",
] = process.argv.slice(2);
const kPhaseMs = Number(secondsText) * 1000;
const kLoginPeriodMs = Number(loginPeriodText);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- the operator door: a login of root, timed from connect to answer ----

function varint(n) {
  const out = [];
  do {
    let b = n & 0x7f;
    n >>>= 7;
    if (n) b |= 0x80;
    out.push(b);
  } while (n);
  return out;
}
function field(number, bytes) {
  return [...varint((number << 3) | 2), ...varint(bytes.length), ...bytes];
}
function loginFrame() {
  const create = [
    ...field(1, [...Buffer.from("root")]),
    ...field(2, []),
    ...varint((4 << 3) | 0), ...varint(10),
    ...varint((5 << 3) | 0), ...varint(0),
  ];
  const request = [...varint((1 << 3) | 0), ...varint(1), ...field(10, create)];
  const message = Buffer.from(field(2, request));
  const length = Buffer.alloc(4);
  length.writeUInt32LE(message.length);
  return Buffer.concat([length, message]);
}

function login() {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    const socket = net.connect(Number(sessionsPort), "127.0.0.1");
    let got = Buffer.alloc(0);
    const timer = setTimeout(() => {
      socket.destroy();
      resolve(null);
    }, 30000);
    socket.on("connect", () => socket.write(loginFrame()));
    socket.on("data", (data) => {
      got = Buffer.concat([got, data]);
      if (got.length >= 4 && got.length >= 4 + got.readUInt32LE(0)) {
        clearTimeout(timer);
        socket.destroy();
        resolve(Number(process.hrtime.bigint() - start) / 1e6);
      }
    });
    socket.on("error", () => {
      clearTimeout(timer);
      resolve(null);
    });
  });
}

// ---- the server's threads ----

function threadTicks() {
  const ticks = {};
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/task/${task}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const rest = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const used = Number(rest[11]) + Number(rest[12]);
      ticks[name] = (ticks[name] ?? 0) + used;
    } catch {}
  }
  return ticks;
}

// ---- the roles ----

function percentile(values, p) {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

// Repeats a Browse of 1,000 x the Objects folder, one request outstanding,
// until killed; prints its count of requests every 5 s.
async function browse() {
  const client = createClient("ScadaBrowseLoad", pki);
  await client.connect(url);
  const session = await client.createSession();
  const nodes = Array.from({ length: 1000 }, () => ({
    nodeId: "i=85",
    browseDirection: BrowseDirection.Forward,
    referenceTypeId: "i=33",
    includeSubtypes: true,
    nodeClassMask: 0,
    resultMask: 63,
  }));
  let requests = 0;
  let references = 0;
  setInterval(() => {
    console.log(JSON.stringify({ step: "browser", requests, references }));
  }, 5000);
  for (;;) {
    const results = await session.browse(nodes);
    requests += 1;
    references = results.reduce((n, r) => n + (r.references?.length ?? 0), 0);
  }
}

// The subscriber's values and root's logins over the phase, and the CPU of
// the server's threads.
async function measure() {
  const client = createClient("ScadaBrowseLoadSubscriber", pki);
  await client.connect(url);
  const session = await client.createSession();
  const subscription = await session.createSubscription2({
    requestedPublishingInterval: 100,
    requestedMaxKeepAliveCount: 20,
    requestedLifetimeCount: 200,
    maxNotificationsPerPublish: 0,
    publishingEnabled: true,
    priority: 1,
  });
  const values = { count: 0 };
  for (let i = 1; i <= 10; ++i) {
    const item = ClientMonitoredItem.create(
      subscription,
      { nodeId: `ns=9;i=${i}`, attributeId: AttributeIds.Value },
      { samplingInterval: 100, discardOldest: true, queueSize: 1 },
      TimestampsToReturn.Both,
    );
    item.on("changed", () => {
      values.count += 1;
    });
  }
  await sleep(2000);
  const before = threadTicks();
  const valuesBefore = values.count;
  const logins = [];
  const start = Date.now();
  let failed = 0;
  for (let next = start; Date.now() - start < kPhaseMs; ) {
    const ms = await login();
    if (ms !== null) logins.push(ms);
    else failed += 1;
    next = Math.max(next + kLoginPeriodMs, Date.now());
    await sleep(Math.max(0, next - Date.now()));
  }
  const seconds = (Date.now() - start) / 1000;
  const after = threadTicks();
  const cpu = {};
  for (const [name, used] of Object.entries(after)) {
    const share = (used - (before[name] ?? 0)) / 100 / seconds;
    if (share >= 0.01) cpu[name] = Math.round(share * 100) / 100;
  }
  const round = (x) => (x === null ? null : Math.round(x * 10) / 10);
  console.log(
    JSON.stringify({
      step: "phase",
      valuesPerItemPerSecond:
        Math.round(((values.count - valuesBefore) / 10 / seconds) * 100) / 100,
      loginP50: round(percentile(logins, 0.5)),
      loginP95: round(percentile(logins, 0.95)),
      loginP99: round(percentile(logins, 0.99)),
      logins: logins.length,
      loginsFailed: failed,
      cpu,
    }),
  );
  await session.close();
  await client.disconnect();
}

async function run() {
  if (role === "browse") return browse();
  return measure();
}

const deadline = setTimeout(() => {
  console.log(JSON.stringify({ step: "timeout" }));
  process.exit(2);
}, 600000);
run()
  .then(() => {
    clearTimeout(deadline);
    process.exit(0);
  })
  .catch((e) => {
    console.log(JSON.stringify({ step: "error", error: String(e) }));
    process.exit(1);
  });
