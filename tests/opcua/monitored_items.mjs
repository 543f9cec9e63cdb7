// Monitors a live value of an OPC UA endpoint with node-opcua-client and
// reports what arrives, one JSON line per step ({"step": ..., "ok": ...}).
// Usage: node monitored_items.mjs <url> <node> <missing node> <pki folder>
//        node monitored_items.mjs <url> <node> aggregate <pki folder>
//        node monitored_items.mjs <url> <node> events <pki folder>
//        node monitored_items.mjs <url> <node> busy <pki folder>
//        node monitored_items.mjs <url> <node> steady <pki folder>
//        node monitored_items.mjs <url> <count> every <pki folder>
//        node monitored_items.mjs <url> <count> queued <pki folder>
//        node monitored_items.mjs <url> <node,node,...> quality <pki folder>
//        node monitored_items.mjs <url> <node,node,...> ids <pki folder>
// The second form follows the running Count of `node` over 4 s processing
// intervals, the third the events of `node`'s EventNotifier, the fourth
// counts the keep-alives of a subscription whose item changes more often
// than it publishes, the fifth counts the values of an item on `node` over
// 3 s after its first, the sixth follows signals ns=9;i=1 to <count> with
// a sampling interval of 100 ms and a queue of one for 4 s and reports the
// gaps between the source times of each item's values, the seventh reads
// the Value of each node and watches an item on each for 3 s, and reports
// the statuses of the reads and of each item's first value, the ids form
// watches an item on each node for 3 s and reports whether it was made and
// its first value, and the queued form follows signals ns=9;i=1 to <count>
// with a sampling interval of 100 ms and a queue of 10, published every
// second, for 5 s, and reports the values, the gaps between the source
// times of each item's values and the Overflow bits. Every wait is
// bounded; the whole run ends with status 2
// after a time-out.
import opcua from "node-opcua-client";
import {
  createClient,
  createKeepAliveSubscription,
  recordPublishErrors,
  report,
  runBounded,
} from "./node_client.mjs";

const {
  AggregateFilter,
  AttributeIds,
  ClientMonitoredItem,
  DataChangeFilter,
  DataChangeTrigger,
  DeadbandType,
  MonitoringMode,
  TimestampsToReturn,
  resolveNodeId,
} = opcua;

const [url, nodeId, missingNodeId, pkiFolder = "./pki"] =
  process.argv.slice(2);
const kTimeoutMs = 80000;
// How long to wait for what must come, however loaded the machine is.
const kWaitMs = 30000;
// How long a stopped item is watched for stray values.
const kQuietMs = 1500;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(condition, ms) {
  const deadline = Date.now() + ms;
  while (!condition() && Date.now() < deadline) await sleep(20);
  return condition();
}

function subscribe(session) {
  return session.createSubscription2({
    requestedPublishingInterval: 50,
    requestedMaxKeepAliveCount: 20,
    requestedLifetimeCount: 200,
    maxNotificationsPerPublish: 0,
    publishingEnabled: true,
    priority: 1,
  });
}

// An item on `node`'s Value that records, in arrival order, when its
// creation was answered and each value.
function watch(subscription, node, filter = null) {
  const item = ClientMonitoredItem.create(
    subscription,
    { nodeId: node, attributeId: AttributeIds.Value },
    { samplingInterval: 0, discardOldest: true, queueSize: 10, filter },
    TimestampsToReturn.Both,
  );
  const record = { item, order: [], values: [], error: null };
  item.on("initialized", () => record.order.push("created"));
  item.on("err", (message) => {
    record.error = String(message);
  });
  item.on("changed", (value) => {
    record.order.push("value");
    record.values.push({
      type: value.value.dataType,
      value: value.value.value,
      status: value.statusCode.value,
      source: value.sourceTimestamp?.getTime() ?? null,
      server: value.serverTimestamp?.getTime() ?? null,
    });
  });
  return record;
}

// Values that arrive within kQuietMs after `stop` ran.
async function strayAfter(record, stop) {
  await stop();
  const count = record.values.length;
  await sleep(kQuietMs);
  return record.values.length - count;
}

// The Count aggregate (i=2352) of `nodeId` over 4 s intervals placed from
// the Unix epoch, made 2.5 s into an interval that the server ran through,
// so that its history counts.
async function aggregate(client) {
  await client.connect(url);
  const session = await client.createSession();
  const subscription = await subscribe(session);
  const kIntervalMs = 4000;
  // A whole interval later, so that the server recorded every value of it.
  await sleep(kIntervalMs - ((Date.now() - 2500) % kIntervalMs) + kIntervalMs);
  const counts = watch(
    subscription,
    nodeId,
    new AggregateFilter({
      startTime: new Date(0),
      aggregateType: resolveNodeId("i=2352"),
      processingInterval: kIntervalMs,
    }),
  );
  await until(() => counts.values.length >= 8 || counts.error, kWaitMs);
  report("aggregate", counts.values.length >= 8 && !counts.error, {
    order: counts.order.slice(0, 2),
    counts: counts.values.map((v) => Number(v.value)),
    statuses: [...new Set(counts.values.map((v) => v.status))],
    error: counts.error,
  });
  await session.close();
  await client.disconnect();
  report("disconnect", true);
}

// The events of `nodeId` for 10 s: how many, and how many fields each had.
async function events(client) {
  await client.connect(url);
  const session = await client.createSession();
  const subscription = await subscribe(session);
  const item = ClientMonitoredItem.create(
    subscription,
    { nodeId, attributeId: AttributeIds.EventNotifier },
    {
      samplingInterval: 0,
      discardOldest: true,
      queueSize: 100,
      filter: new opcua.EventFilter({}),
    },
    TimestampsToReturn.Both,
  );
  const order = [];
  const fieldCounts = [];
  let error = null;
  item.on("initialized", () => order.push("created"));
  item.on("err", (message) => {
    error = String(message);
  });
  item.on("changed", (fields) => {
    order.push("event");
    fieldCounts.push(Array.isArray(fields) ? fields.length : -1);
  });
  await until(() => fieldCounts.length >= 2 || error, kWaitMs);
  report("events", fieldCounts.length >= 2 && !error, {
    order: order.slice(0, 2),
    fieldCounts,
    error,
  });
  await session.close();
  await client.disconnect();
  report("disconnect", true);
}

// `nodeId` (a value every 200 ms) on a subscription that publishes every
// 500 ms with a max keep-alive count of 3: while values keep coming, every
// publish has data, so no keep-alive may come. A keep-alive is due only
// after 1.5 s without a value, which a loaded machine can make by holding
// up the signal's timer (and deliver the keep-alive late); so a 6 s window
// counts only when no gap between values reached 1 s in it nor in the 3 s
// before it, and up to five windows are watched for one that counts.
async function busy(client) {
  await client.connect(url);
  const session = await client.createSession();
  const publishErrors = [];
  recordPublishErrors(session, publishErrors);
  const subscription = await createKeepAliveSubscription(session);
  const live = watch(subscription, nodeId);
  await until(() => live.values.length >= 1 || live.error, kWaitMs);
  let keepAlives = 0;
  subscription.on("keepalive", () => {
    keepAlives += 1;
  });
  const kWindowMs = 6000;
  const kLongestGapMs = 1000;
  const windows = [];
  let counted = null;
  for (let i = 0; i < 5 && !counted && live.values.length > 0; ++i) {
    const before = live.values.length;
    const keepAlivesBefore = keepAlives;
    const start = Date.now();
    await sleep(kWindowMs);
    const since = live.values.findIndex((v) => v.source >= start - 3000);
    const sources = live.values
      .slice(Math.max((since < 0 ? live.values.length : since) - 1, 0))
      .map((v) => v.source);
    sources.push(Date.now());
    const longestGap = Math.max(
      ...sources.slice(1).map((t, k) => t - sources[k]),
    );
    const window = {
      values: live.values.length - before,
      keepAlives: keepAlives - keepAlivesBefore,
      longestGap,
    };
    windows.push(window);
    if (longestGap < kLongestGapMs) counted = window;
  }
  report(
    "busy",
    counted !== null && counted.keepAlives === 0 && !live.error,
    {
      values: counted?.values ?? 0,
      keepAlives: counted?.keepAlives ?? -1,
      publishErrors,
      windows,
      error: live.error,
    },
  );
  await session.close();
  await client.disconnect();
  report("disconnect", true);
}

// The values of an item on `nodeId` (sampling 0) that follow its first one
// for 3 s, and the time from the first one's arrival to the count.
async function steady(client) {
  await client.connect(url);
  const session = await client.createSession();
  const subscription = await subscribe(session);
  const item = watch(subscription, nodeId);
  let firstAt = null;
  item.item.on("changed", () => {
    firstAt ??= process.hrtime.bigint();
  });
  await until(() => firstAt !== null || item.error, kWaitMs);
  await sleep(3000);
  const count = Math.max(item.values.length - 1, 0);
  const elapsedMs =
    firstAt === null ? 0 : Number(process.hrtime.bigint() - firstAt) / 1e6;
  report("steady", firstAt !== null && !item.error, {
    count,
    elapsedMs,
    values: [...new Set(item.values.map((v) => String(v.value)))],
    statuses: [...new Set(item.values.map((v) => v.status))],
    error: item.error,
  });
  await session.close();
  await client.disconnect();
  report("disconnect", true);
}

// Every change of `count` signals, sampled and published at 100 ms with a
// queue of one (what most clients ask): the largest gap between two values'
// source times of any item, how many gaps exceed 150 ms, and how many
// values carry the Overflow bit. Sampling and publishing share one grid: a
// sample taken once a publish is due waits for it rather than replace the
// one before, however the two ticks fall on a loaded machine.
async function every(client, count) {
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
  const sources = [];
  let overflows = 0;
  for (let i = 1; i <= count; ++i) {
    const item = ClientMonitoredItem.create(
      subscription,
      { nodeId: `ns=9;i=${i}`, attributeId: AttributeIds.Value },
      { samplingInterval: 100, discardOldest: true, queueSize: 1 },
      TimestampsToReturn.Both,
    );
    const times = [];
    sources.push(times);
    item.on("changed", (value) => {
      times.push(value.sourceTimestamp?.getTime() ?? 0);
      if ((value.statusCode.value & 0x480) === 0x480) ++overflows;
    });
  }
  await until(() => sources.every((times) => times.length > 0), kWaitMs);
  await sleep(4000);
  let largest = 0;
  let long = 0;
  let values = 0;
  for (const times of sources) {
    values += times.length;
    // The first value is the current one, taken when the item was made.
    for (let i = 2; i < times.length; ++i) {
      const gap = times[i] - times[i - 1];
      largest = Math.max(largest, gap);
      if (gap > 150) ++long;
    }
  }
  report("every", sources.every((times) => times.length > 10), {
    items: count,
    values,
    largest,
    long,
    overflows,
  });
  await session.close();
  await client.disconnect();
  report("disconnect", true);
}

// Items sampled faster than their subscription publishes, with a queue
// that holds a publish's samples: one value a sampling interval, no hole
// and no Overflow bit.
async function queued(client, count) {
  await client.connect(url);
  const session = await client.createSession();
  const subscription = await session.createSubscription2({
    requestedPublishingInterval: 1000,
    requestedMaxKeepAliveCount: 20,
    requestedLifetimeCount: 200,
    maxNotificationsPerPublish: 0,
    publishingEnabled: true,
    priority: 1,
  });
  const sources = [];
  let overflows = 0;
  for (let i = 1; i <= count; ++i) {
    const item = ClientMonitoredItem.create(
      subscription,
      { nodeId: `ns=9;i=${i}`, attributeId: AttributeIds.Value },
      { samplingInterval: 100, discardOldest: true, queueSize: 10 },
      TimestampsToReturn.Both,
    );
    const times = [];
    sources.push(times);
    item.on("changed", (value) => {
      times.push(value.sourceTimestamp?.getTime() ?? 0);
      if ((value.statusCode.value & 0x480) === 0x480) ++overflows;
    });
  }
  await until(() => sources.every((times) => times.length > 0), kWaitMs);
  const start = sources.map((times) => times.length);
  await sleep(5000);
  let largest = 0;
  let holes = 0;
  let values = 0;
  sources.forEach((times, n) => {
    values += times.length - start[n];
    for (let i = Math.max(start[n], 2); i < times.length; ++i) {
      const gap = times[i] - times[i - 1];
      largest = Math.max(largest, gap);
      if (gap > 250) ++holes;
    }
  });
  report("queued", sources.every((times) => times.length > 10), {
    items: count,
    values,
    largest,
    holes,
    overflows,
  });
  await session.close();
  await client.disconnect();
  report("disconnect", true);
}

// Data-change filters as node-opcua encodes them: a percent deadband is
// refused (no node has an EURange), an absolute one is taken and its item
// gets values; ModifyMonitoredItems revises that item.
async function filters(client) {
  await client.connect(url);
  const session = await client.createSession();
  const subscription = await subscribe(session);
  const deadband = (type, value) =>
    new DataChangeFilter({
      trigger: DataChangeTrigger.StatusValue,
      deadbandType: type,
      deadbandValue: value,
    });
  const percent = watch(subscription, nodeId, deadband(DeadbandType.Percent, 10));
  const absolute = watch(
    subscription,
    nodeId,
    deadband(DeadbandType.Absolute, 0.5),
  );
  await until(
    () =>
      (percent.error || percent.values.length > 0) &&
      (absolute.error || absolute.values.length > 0),
    kWaitMs,
  );
  let modified;
  try {
    const result = await absolute.item.modify({
      samplingInterval: 250,
      queueSize: 3,
      filter: deadband(DeadbandType.Absolute, 1),
    });
    modified = {
      status: result.statusCode.value,
      interval: result.revisedSamplingInterval,
      queue: result.revisedQueueSize,
    };
  } catch (e) {
    modified = { error: String(e) };
  }
  report("filters", absolute.values.length > 0 && !absolute.error, {
    percent: percent.error,
    percentValues: percent.values.length,
    absoluteValues: absolute.values.length,
    modified,
  });
  await session.close();
  await client.disconnect();
  report("disconnect", true);
}

// The status of a Read of each node's Value, and of the values an item on
// each delivers within 3 s.
async function quality(client) {
  await client.connect(url);
  const session = await client.createSession();
  const nodes = nodeId.split(",");
  const reads = await session.read(
    nodes.map((node) => ({ nodeId: node, attributeId: AttributeIds.Value })),
  );
  const subscription = await subscribe(session);
  const items = nodes.map((node) => watch(subscription, node));
  await sleep(3000);
  report("quality", items.every((item) => !item.error), {
    reads: reads.map((v) => v.statusCode.value),
    // The status of each item's first value; -1 when none came.
    firsts: items.map((item) => item.values[0]?.status ?? -1),
  });
  await session.close();
  await client.disconnect();
  report("disconnect", true);
}

// An item on each node, watched for 3 s: whether it was made (its error,
// null when made), and the status and value of its first value.
async function ids(client) {
  await client.connect(url);
  const session = await client.createSession();
  const nodes = nodeId.split(",");
  const subscription = await subscribe(session);
  const items = nodes.map((node) => watch(subscription, node));
  await sleep(3000);
  report("ids", true, {
    errors: items.map((item) => item.error),
    // The status of each item's first value; -1 when none came.
    firsts: items.map((item) => item.values[0]?.status ?? -1),
    values: items.map((item) => item.values[0]?.value ?? null),
  });
  await session.close();
  await client.disconnect();
  report("disconnect", true);
}

async function run() {
  const client = createClient("ScadaMonitoredItemsClient", pkiFolder);
  if (missingNodeId === "aggregate") return aggregate(client);
  if (missingNodeId === "events") return events(client);
  if (missingNodeId === "busy") return busy(client);
  if (missingNodeId === "steady") return steady(client);
  if (missingNodeId === "every") return every(client, Number(nodeId));
  if (missingNodeId === "queued") return queued(client, Number(nodeId));
  if (missingNodeId === "filters") return filters(client);
  if (missingNodeId === "quality") return quality(client);
  if (missingNodeId === "ids") return ids(client);
  await client.connect(url);
  const session = await client.createSession();
  const subscription = await subscribe(session);

  // The live value: its first value after the answer, then one per tick.
  // Reads of the same value beside the subscription: every tick a read saw
  // must come through the subscription too, once and in order. A loaded
  // machine may run the ticks late, so their spacing is not checked from
  // above; a merged or lost value shows as a tick read but never received.
  const live = watch(subscription, nodeId);
  await until(() => live.values.length >= 1 || live.error, kWaitMs);
  const read = new Set();
  const deadline = Date.now() + kWaitMs;
  while (
    (live.values.length < 6 || read.size < 3) &&
    !live.error &&
    Date.now() < deadline
  ) {
    const [value] = await session.read([
      { nodeId, attributeId: AttributeIds.Value },
    ]);
    const source = value.sourceTimestamp?.getTime();
    if (source) read.add(source);
    await sleep(20);
  }
  const lastRead = Math.max(...read);
  await until(
    () => live.values.some((v) => v.source >= lastRead) || live.error,
    kWaitMs,
  );
  const sources = live.values.map((v) => v.source);
  const gaps = sources.slice(1).map((t, i) => t - sources[i]);
  const received = new Set(sources);
  const missed = [...read].filter((t) => !received.has(t));
  report(
    "values",
    live.values.length >= 6 && read.size >= 3 && !live.error,
    {
      order: live.order.slice(0, 2),
      count: live.values.length,
      types: [...new Set(live.values.map((v) => v.type))],
      statuses: [...new Set(live.values.map((v) => v.status))],
      allStamped: live.values.every((v) => v.source > 0 && v.server > 0),
      serverNotBeforeSource: live.values.every((v) => v.server >= v.source),
      gaps,
      read: read.size,
      missed,
      error: live.error,
    },
  );

  // A node nobody has: the item's result says so, as a Read of the node
  // does, and no item is made.
  const made = await session.createMonitoredItems({
    subscriptionId: subscription.subscriptionId,
    timestampsToReturn: TimestampsToReturn.Both,
    itemsToCreate: [
      {
        itemToMonitor: {
          nodeId: resolveNodeId(missingNodeId),
          attributeId: AttributeIds.Value,
        },
        monitoringMode: MonitoringMode.Reporting,
        requestedParameters: {
          clientHandle: 0x7fff0000,
          samplingInterval: 0,
          queueSize: 10,
          discardOldest: true,
        },
      },
    ],
  });
  const [missingRead] = await session.read([
    { nodeId: missingNodeId, attributeId: AttributeIds.Value },
  ]);
  // The item's result, then the read's.
  report("missing", made.results.length === 1, {
    statuses: [made.results[0]?.statusCode.value, missingRead.statusCode.value],
    id: made.results[0]?.monitoredItemId,
  });

  // DeleteMonitoredItems stops the values.
  report("delete_item", true, {
    stray: await strayAfter(live, () => live.item.terminate()),
  });

  // DeleteSubscriptions stops them.
  const second = watch(subscription, nodeId);
  await until(() => second.values.length >= 2, kWaitMs);
  report("delete_subscription", second.values.length >= 2, {
    stray: await strayAfter(second, () => subscription.terminate()),
  });

  // CloseSession stops them.
  const other = await subscribe(session);
  const third = watch(other, nodeId);
  await until(() => third.values.length >= 2, kWaitMs);
  report("close_session", third.values.length >= 2, {
    stray: await strayAfter(third, () => session.close()),
  });
  await client.disconnect();
  report("disconnect", true);
}

runBounded(run, kTimeoutMs);
