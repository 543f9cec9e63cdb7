// Outsider attacks on the OPC UA endpoint's ids, sampling and Browse, one
// role a process. Roles that attack run until killed; the others print one
// JSON line ({"step": ...}) and exit. UA_USER / UA_PASSWORD in the
// environment make the session a user's; without them it is anonymous.
// Usage: node ua_attack.mjs <role> <opc.tcp url> <pki folder> [args...]
//   ids                      Read and monitor every id form of the template
//                            (ua_attack.py) for 3 s: statuses, first values
//   sample <node> <sampling ms> <queue> <publishing ms> <seconds>
//                            one item: values, gaps between source times,
//                            Overflow bits, the revised parameters
//   odd <kind>               odd item parameters, until killed: sampling0,
//                            negative, nan, hugequeue, publish1, manysubs
//   browse <kind>            Browse abuse, until killed: big, next (BrowseNext
//                            chains abandoned), hold (points never released,
//                            a new session every 100), translate
//   sessions <count>         <count> sessions, each a subscription of 10 items
//                            at sampling 0 and publishing 1 ms, until killed
import opcua from "node-opcua-client";
import { createClient } from "../node_client.mjs";

const {
  AttributeIds,
  BrowseDirection,
  ClientMonitoredItem,
  TimestampsToReturn,
  UserTokenType,
  makeBrowsePath,
} = opcua;

const [role, url, pki, ...args] = process.argv.slice(2);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const out = (step, extra) =>
  process.stdout.write(JSON.stringify({ step, ...extra }) + "\n");

async function open(name = "ScadaAttack") {
  const client = createClient(name, pki, { requestedSessionTimeout: 600000 });
  await client.connect(url);
  const identity = process.env.UA_USER
    ? {
        type: UserTokenType.UserName,
        userName: process.env.UA_USER,
        password: process.env.UA_PASSWORD ?? "secret",
      }
    : undefined;
  const session = await client.createSession(identity);
  return { client, session };
}

function subscribe(session, publishing) {
  return session.createSubscription2({
    requestedPublishingInterval: publishing,
    requestedMaxKeepAliveCount: 20,
    requestedLifetimeCount: 600,
    maxNotificationsPerPublish: 0,
    publishingEnabled: true,
    priority: 1,
  });
}

// Every form docs/configuring.md promises, and odd spellings around them.
const kLong = "TIT." + "1".repeat(4000);
const kIds = [
  ["numeric", "ns=2;i=1", true],
  ["name", "ns=0;s=TIT.1", true],
  ["alias", "ns=0;s=Level1", true],
  ["signal numeric", "ns=9;i=1", true],
  ["signal name", "ns=0;s=SIM_ITEM.1", true],
  ["formula item name", "ns=0;s=TIT.2", true],
  ["alias of formula item", "ns=0;s=Level2", true],
  ["name in braces", "ns=0;s={TIT.1}", null],
  ["name, lower case", "ns=0;s=tit.1", null],
  ["alias, upper case", "ns=0;s=LEVEL1", null],
  ["name, leading space", "ns=0;s= TIT.1", null],
  ["name, trailing space", "ns=0;s=TIT.1 ", null],
  ["name, trailing newline", "ns=0;s=TIT.1\n", null],
  ["name in namespace 2", "ns=2;s=TIT.1", null],
  ["name in an unknown namespace", "ns=77;s=TIT.1", false],
  ["numeric in an unknown namespace", "ns=77;i=1", false],
  ["unknown name", "ns=0;s=TIT.999", false],
  ["unknown alias", "ns=0;s=Level9", false],
  ["unknown numeric", "ns=2;i=999", false],
  ["deleted item numeric", "ns=2;i=3", false],
  ["deleted item name", "ns=0;s=TIT.3", false],
  ["deleted item alias", "ns=0;s=Level3", false],
  ["channel of no device", "ns=0;s=MODBUS_DEVICES.9!HOLDREG:1", false],
  ["empty string", "ns=0;s=", false],
  ["long string (4 KB)", "ns=0;s=" + kLong, false],
  ["name with a NUL", "ns=0;s=TIT.1\u0000x", false],
  ["guid", "ns=0;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63", false],
  ["opaque", "ns=0;b=VElULjE=", false],
  ["name, dot only", "ns=0;s=.", false],
  ["name, bang only", "ns=0;s=!", false],
  ["formula as an id", "ns=0;s=TIT.1 * 2", false],
];

async function ids() {
  const { client, session } = await open();
  const subscription = await subscribe(session, 100);
  const rows = [];
  for (const [what, nodeId, expect] of kIds) {
    const row = { what, nodeId: nodeId.length > 60 ? nodeId.slice(0, 40) + "..." : nodeId, expect };
    try {
      const read = await session.read({ nodeId, attributeId: AttributeIds.Value });
      row.read = read.statusCode.name;
    } catch (e) {
      row.read = "error " + String(e.message).slice(0, 80);
    }
    const started = Date.now();
    try {
      const item = await subscription.monitor(
        { nodeId, attributeId: AttributeIds.Value },
        { samplingInterval: 100, discardOldest: true, queueSize: 1 },
        TimestampsToReturn.Both,
      );
      row.create = item.statusCode?.name ?? "Good";
      row.values = 0;
      item.on("changed", (v) => {
        if (row.values++ === 0) {
          row.first = v.statusCode.name;
          row.firstValue = v.value?.value;
        }
      });
      item.on("err", (e) => (row.create = String(e).slice(0, 80)));
    } catch (e) {
      row.create = String(e.message ?? e).slice(0, 100);
    }
    row.createMs = Date.now() - started;
    rows.push(row);
  }
  await sleep(3000);
  for (const row of rows) {
    const delivered = row.values > 0 && /^Good/.test(row.first ?? "");
    const refused = /BadNodeId(Unknown|Invalid)/.test(row.create ?? "");
    row.verdict =
      row.expect === true ? (delivered ? "pass" : "FINDING")
      : row.expect === false ? (refused ? "pass" : delivered ? "accepted" : "FINDING")
      : delivered ? "accepted" : refused ? "refused" : "FINDING";
    out("id", row);
  }
  await session.close();
  await client.disconnect();
}

async function sample(node, samplingText, queueText, publishingText, secondsText) {
  const { client, session } = await open();
  const subscription = await subscribe(session, Number(publishingText));
  const item = await subscription.monitor(
    { nodeId: node, attributeId: AttributeIds.Value },
    {
      samplingInterval: Number(samplingText),
      discardOldest: true,
      queueSize: Number(queueText),
    },
    TimestampsToReturn.Both,
  );
  const times = [];
  let overflows = 0;
  let publishes = 0;
  subscription.on("received_notifications", () => (publishes += 1));
  item.on("changed", (v) => {
    times.push(v.sourceTimestamp?.getTime() ?? 0);
    if ((v.statusCode.value & 0x480) === 0x480) overflows += 1;
  });
  await sleep(1500);
  const skip = times.length;
  const start = Date.now();
  await sleep(Number(secondsText) * 1000);
  const seconds = (Date.now() - start) / 1000;
  const got = times.slice(skip);
  const gaps = got.slice(1).map((t, i) => t - got[i]);
  gaps.sort((a, b) => a - b);
  out("sample", {
    node,
    asked: { sampling: samplingText, queue: queueText, publishing: publishingText },
    revised: {
      sampling: item.result?.revisedSamplingInterval,
      queue: item.result?.revisedQueueSize,
      publishing: subscription.publishingInterval,
    },
    valuesPerSecond: Math.round((got.length / seconds) * 100) / 100,
    gapMin: gaps[0] ?? null,
    gapP50: gaps[Math.floor(gaps.length / 2)] ?? null,
    gapMax: gaps[gaps.length - 1] ?? null,
    gapsOver1_5Interval: gaps.filter(
      (g) => g > 1.5 * Math.max(100, item.result?.revisedSamplingInterval ?? 100),
    ).length,
    overflows,
    publishesPerSecond: Math.round((publishes / (seconds + 1.5)) * 10) / 10,
  });
  await session.close();
  await client.disconnect();
}

const kOdd = {
  sampling0: { sampling: 0, queue: 100, publishing: 100 },
  negative: { sampling: -1, queue: 100, publishing: 100 },
  nan: { sampling: NaN, queue: 100, publishing: NaN },
  hugequeue: { sampling: 100, queue: 4294967295, publishing: 3600000 },
  publish1: { sampling: 0, queue: 1, publishing: 1 },
};

async function odd(kind) {
  const { session } = await open();
  const subscriptions = kind === "manysubs" ? 200 : 1;
  const p = kOdd[kind] ?? { sampling: 0, queue: 10, publishing: 1 };
  let revised = null;
  for (let s = 0; s < subscriptions; ++s) {
    let subscription;
    try {
      subscription = await subscribe(session, p.publishing);
    } catch (e) {
      out("odd", { kind, subscriptions: s, error: String(e.message ?? e).slice(0, 100) });
      break;
    }
    for (let i = 1; i <= 10; ++i) {
      const item = ClientMonitoredItem.create(
        subscription,
        { nodeId: `ns=9;i=${i}`, attributeId: AttributeIds.Value },
        { samplingInterval: p.sampling, discardOldest: true, queueSize: p.queue },
        TimestampsToReturn.Both,
      );
      if (revised === null)
        item.on("initialized", () => {
          revised = { sampling: item.result?.revisedSamplingInterval, queue: item.result?.revisedQueueSize, publishing: subscription.publishingInterval };
          out("odd", { kind, revised });
        });
    }
  }
  setInterval(() => {}, 1000);
}

async function sessions(countText) {
  const held = [];
  for (let n = 0; n < Number(countText); ++n) {
    try {
      const { session } = await open("ScadaAttackSessions");
      const subscription = await subscribe(session, 1);
      for (let i = 1; i <= 10; ++i)
        ClientMonitoredItem.create(
          subscription,
          { nodeId: `ns=9;i=${i}`, attributeId: AttributeIds.Value },
          { samplingInterval: 0, discardOldest: true, queueSize: 100 },
          TimestampsToReturn.Both,
        );
      held.push(session);
    } catch (e) {
      out("sessions", { made: held.length, error: String(e.message ?? e).slice(0, 100) });
      break;
    }
  }
  out("sessions", { made: held.length });
  setInterval(() => {}, 1000);
}

function describe(nodeId) {
  return {
    nodeId,
    browseDirection: BrowseDirection.Both,
    referenceTypeId: "i=31",
    includeSubtypes: true,
    nodeClassMask: 0,
    resultMask: 63,
  };
}

async function browse(kind) {
  let { client, session } = await open("ScadaAttackBrowse");
  let requests = 0;
  let lastError = null;
  setInterval(() => out("browser", { kind, requests, lastError }), 5000);
  const many = Array.from({ length: 1000 }, () => describe("i=85"));
  const wide = [
    "i=85", "ns=7;i=24", "ns=7;i=28", "ns=7;i=29", "i=84", "i=2253",
    "ns=7;i=30", "ns=7;i=12",
  ];
  const paths = Array.from({ length: 1000 }, (_, k) =>
    makeBrowsePath("i=84", k % 2 ? "/Objects/Server.ServerStatus" : "/Objects/1:Nothing/2:Deeper"),
  );
  for (let round = 0; ; ++round) {
    try {
      if (kind === "big") {
        await session.browse(many);
      } else if (kind === "next" || kind === "hold") {
        session.requestedMaxReferencesPerNode = 1;
        const nodes = Array.from({ length: 1000 }, (_, k) => describe(wide[k % wide.length]));
        const results = await session.browse(nodes);
        const points = results
          .map((r) => r.continuationPoint)
          .filter((c) => c && c.length > 0);
        if (kind === "next" && points.length > 0)
          await session.browseNext(points.slice(0, 1000), false);
        if (kind === "hold" && round % 100 === 99) {
          // A new session: the old one keeps its points until it times out.
          ({ client, session } = await open("ScadaAttackBrowse"));
        }
      } else if (kind === "translate") {
        await session.translateBrowsePath(paths);
      }
    } catch (e) {
      lastError = String(e.message ?? e).slice(0, 100);
      await sleep(10);
    }
    requests += 1;
  }
}

const deadline = setTimeout(() => {
  out("timeout", {});
  process.exit(2);
}, 900000);
const roles = { ids, sample, odd, browse, sessions };
(roles[role] ?? (() => Promise.reject(new Error("unknown role " + role))))(...args)
  .then(() => {
    if (role === "ids" || role === "sample") {
      clearTimeout(deadline);
      process.exit(0);
    }
  })
  .catch((e) => {
    out("error", { error: String(e.message ?? e) });
    process.exit(1);
  });
