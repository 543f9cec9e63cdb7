// Drives node-opcua-client against an OPC UA endpoint for the interop tests.
// Usage: node client.mjs <url> <scenario> <pki folder>
// Prints one JSON line per step: {"step": ..., "ok": true|false, ...}.
// Security None, no reconnection, session keep-alive off; the whole run is
// bounded by a time-out after which the process exits with status 2.
import opcua from "node-opcua-client";
import {
  createClient,
  createKeepAliveSubscription,
  recordPublishErrors,
  report,
  runBounded,
} from "./node_client.mjs";

const { AttributeIds } = opcua;

const [url, scenario = "full", pkiFolder = "./pki", folder = "i=85"] =
  process.argv.slice(2);
const kTimeoutMs = 60000;

// Discovery and sessions only: anonymous and by user name.
async function sessions(client) {
  await client.connect(url);
  report("connect", true);
  const endpoints = await client.getEndpoints();
  const e = endpoints[0];
  report("get_endpoints", endpoints.length === 1, {
    count: endpoints.length,
    url: e?.endpointUrl,
    mode: e?.securityMode,
    policy: e?.securityPolicyUri,
    tokens: e?.userIdentityTokens?.map((t) => `${t.policyId}:${t.tokenType}`),
    application: e?.server?.applicationUri,
  });
  const servers = await client.findServers();
  report("find_servers", servers.length === 1, {
    count: servers.length,
    application: servers[0]?.applicationUri,
    product: servers[0]?.productUri,
    name: servers[0]?.applicationName?.text,
  });
  const anonymous = await client.createSession();
  report("create_session", true, { session: anonymous.sessionId.toString() });
  await anonymous.close();
  report("close_session", true);
  // root with the password of the guide's password.dat, then a wrong one.
  const named = await client.createSession({
    type: opcua.UserTokenType.UserName,
    userName: "root",
    password: "secret",
  });
  report("create_user_session", true, { session: named.sessionId.toString() });
  await named.close();
  report("close_user_session", true);
  try {
    await client.createSession({
      type: opcua.UserTokenType.UserName,
      userName: "root",
      password: "wrong",
    });
    report("wrong_password", false);
  } catch (error) {
    report("wrong_password", /BadUserAccessDenied/.test(String(error)), {
      error: String(error?.message ?? error).split("\n")[0],
    });
  }
  await client.disconnect();
  report("disconnect", true);
}

// Opens a session, says so, and waits until the server drops the line.
async function hold(client) {
  await client.connect(url);
  await client.createSession();
  const closed = new Promise((resolve) => {
    client.on("close", resolve);
    client.on("connection_lost", resolve);
  });
  report("ready", true);
  await closed;
  report("closed", true);
}

// Reads the three `attributes` of the first three `references`, then the
// value of a node that does not exist.
async function readFirstThree(session, references, attributes) {
  const reads = [];
  for (const r of references.slice(0, 3))
    for (const attributeId of attributes)
      reads.push({ nodeId: r.nodeId, attributeId });
  reads.push({ nodeId: "ns=1;i=987654321", attributeId: AttributeIds.Value });
  const values = await session.read(reads);
  return { ok: values.length === reads.length, values };
}

// The `index`-th attribute of each of the three nodes read: a text's text,
// any other value as it stands.
function column(values, index) {
  return values
    .slice(0, values.length - 1)
    .filter((v, i) => i % 3 === index)
    .map((v) => v.value.value?.text ?? v.value.value);
}

// Browses the Objects folder with every result field, reads what it found
// and one node that does not exist.
async function browse(client) {
  await client.connect(url);
  const session = await client.createSession();
  const result = await session.browse({
    nodeId: "i=85",
    browseDirection: opcua.BrowseDirection.Forward,
    referenceTypeId: "Organizes",
    includeSubtypes: true,
    resultMask: 0x3f,
  });
  const references = result.references ?? [];
  report("browse", result.statusCode.value === 0, {
    count: references.length,
    first: references.slice(0, 3).map((r) => ({
      node: r.nodeId.toString(),
      nodeClass: r.nodeClass,
      browseName: r.browseName.name,
      displayName: r.displayName.text,
      typeDefinition: r.typeDefinition.toString(),
    })),
  });
  const { ok, values } = await readFirstThree(session, references, [
    AttributeIds.NodeClass,
    AttributeIds.DisplayName,
    AttributeIds.Value,
  ]);
  report("read", ok, {
    statuses: values.map((v) => v.statusCode.value),
    displayNames: column(values, 1),
  });
  await session.close();
  await client.disconnect();
  report("disconnect", true);
}

// Browses the Objects folder, then `folder` whole (continuation points
// followed) with every result field, and reads the node class, names and
// value of its first children and of one node that does not exist.
async function browseFolder(client) {
  await client.connect(url);
  const session = await client.createSession();
  const objects = await session.browse({
    nodeId: "i=85",
    browseDirection: opcua.BrowseDirection.Forward,
    referenceTypeId: "HierarchicalReferences",
    includeSubtypes: true,
    resultMask: 0x3f,
  });
  report("browse_objects", objects.statusCode.value === 0, {
    count: objects.references?.length ?? 0,
  });
  let result = await session.browse({
    nodeId: folder,
    browseDirection: opcua.BrowseDirection.Forward,
    referenceTypeId: "HierarchicalReferences",
    includeSubtypes: true,
    resultMask: 0x3f,
  });
  const references = [...(result.references ?? [])];
  let pages = 1;
  while (result.statusCode.value === 0 && result.continuationPoint?.length) {
    result = await session.browseNext(result.continuationPoint, false);
    references.push(...(result.references ?? []));
    pages += 1;
  }
  report("browse_folder", result.statusCode.value === 0, {
    count: references.length,
    pages,
    complete: references.every(
      (r) => r.browseName?.name && r.displayName?.text && r.nodeClass
    ),
  });
  const { ok, values } = await readFirstThree(session, references, [
    AttributeIds.NodeClass,
    AttributeIds.BrowseName,
    AttributeIds.DisplayName,
  ]);
  report("read_folder", ok, {
    statuses: values.map((v) => v.statusCode.value),
    nodeClasses: column(values, 0),
    displayNames: column(values, 2),
  });
  await session.close();
  await client.disconnect();
  report("disconnect", true);
}

// A subscription without monitored items (publishing interval 500 ms, max
// keep-alive count 3), held for 12 s and then until 6 keep-alives came: the
// server's publishing timer must keep it alive with a keep-alive about every
// 1.5 s. A loaded machine may space them further; 30 s at most.
async function subscribe(client) {
  await client.connect(url);
  const session = await client.createSession();
  const publishErrors = [];
  recordPublishErrors(session, publishErrors);
  const subscription = await createKeepAliveSubscription(session);
  report("create_subscription", true, {
    id: subscription.subscriptionId,
    interval: subscription.publishingInterval,
    keepAlive: subscription.maxKeepAliveCount,
    lifetime: subscription.lifetimeCount,
  });
  let keepAlives = 0;
  let terminated = false;
  const messages = [];
  subscription.on("keepalive", () => {
    keepAlives += 1;
  });
  subscription.on("terminated", () => {
    terminated = true;
  });
  subscription.on("status_changed", (status) => {
    messages.push(`status ${status.toString()}`);
  });
  subscription.on("internal_error", (error) => {
    messages.push(String(error?.message ?? error));
  });
  session.on("session_closed", () => messages.push("session_closed"));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const deadline = Date.now() + 30000;
  await sleep(12000);
  while (keepAlives < 6 && !terminated && Date.now() < deadline) {
    await sleep(100);
  }
  report(
    "keepalive",
    !terminated && keepAlives >= 6 && publishErrors.length === 0 &&
      messages.length === 0,
    { keepAlives, terminated, messages, publishErrors },
  );
  await subscription.terminate();
  report("delete_subscription", true);
  await session.close();
  await client.disconnect();
  report("disconnect", true);
}

// 300 sessions made and closed one after the other on one connection:
// none may stay behind (the cap is 100), and a new client makes one after.
async function closeLoop(client) {
  await client.connect(url);
  let closed = 0;
  for (let i = 0; i < 300; ++i) {
    const session = await client.createSession();
    await session.close();
    closed += 1;
  }
  report("close_loop", true, { closed });
  const second = createClient("ScadaInteropSecondClient", pkiFolder);
  await second.connect(url);
  const session = await second.createSession();
  report("second_client", true, { session: session.sessionId.toString() });
  await session.close();
  await second.disconnect();
  await client.disconnect();
  report("disconnect", true);
}

// As many sessions as one connection gets, up to 100, then the process
// ends without closing anything: the server sees the socket go and the
// sessions stay orphaned.
async function leaveSessions(client) {
  await client.connect(url);
  let count = 0;
  let refusal = "";
  for (let i = 0; i < 100; ++i) {
    try {
      await client.createSession();
      count += 1;
    } catch (error) {
      refusal = String(error?.message ?? error).split("\n")[0];
      break;
    }
  }
  report("sessions_left", count > 0, { count, refusal });
  process.exit(0);
}

// What a standard client reads of the Server object on connecting: the
// namespace table, the status variables, a browse of the Server object, and
// CurrentTime monitored for 3.5 s.
async function serverObject(client) {
  await client.connect(url);
  const session = await client.createSession();
  const namespaces = await session.readNamespaceArray();
  report("namespace_array", namespaces.length > 1, { namespaces });
  const ids = [2254, 2255, 2256, 2257, 2258, 2259, 2260, 2267];
  const values = await session.read(
    ids.map((i) => ({ nodeId: `i=${i}`, attributeId: AttributeIds.Value })),
  );
  const byId = Object.fromEntries(ids.map((id, k) => [id, values[k]]));
  report("read_values", values.every((v) => v.statusCode.value === 0), {
    statuses: values.map((v) => v.statusCode.value),
    serverArray: byId[2254].value.value,
    state: byId[2259].value.value,
    serviceLevel: byId[2267].value.value,
    startTime: byId[2257].value.value?.toISOString?.(),
    currentTime: byId[2258].value.value?.toISOString?.(),
  });
  const status = byId[2256].value.value;
  const build = byId[2260].value.value;
  report("server_status", status?.state === 0 && !!status?.buildInfo, {
    state: status?.state,
    startTime: status?.startTime?.toISOString?.(),
    productName: status?.buildInfo?.productName,
    buildInfoProductUri: build?.productUri,
  });
  const browsed = await session.browse({
    nodeId: "i=2253",
    browseDirection: opcua.BrowseDirection.Forward,
    referenceTypeId: "HierarchicalReferences",
    includeSubtypes: true,
    resultMask: 0x3f,
  });
  report("browse_server", browsed.statusCode.value === 0, {
    status: browsed.statusCode.value,
    names: (browsed.references ?? []).map((r) => r.browseName.toString()),
  });
  // The limits a client splits its requests by, read as node-opcua reads
  // them; those the server does not publish are left out.
  const limits = await opcua.readOperationLimits(session);
  report("operation_limits", limits.maxNodesPerRead > 0, limits);
  const subscription = await createKeepAliveSubscription(session);
  const item = opcua.ClientMonitoredItem.create(
    subscription,
    { nodeId: "i=2258", attributeId: AttributeIds.Value },
    { samplingInterval: 500, queueSize: 10, discardOldest: true },
    opcua.TimestampsToReturn.Both,
  );
  const times = [];
  item.on("changed", (value) => {
    if (value.statusCode.value === 0) times.push(value.value.value.getTime());
  });
  await new Promise((resolve) => setTimeout(resolve, 3500));
  const distinct = new Set(times).size;
  report("current_time_changes", distinct >= 2, {
    changes: times.length,
    distinct,
  });
  await subscription.terminate();
  await session.close();
  await client.disconnect();
  report("disconnect", true);
}

async function run() {
  // "full" sees its token renewed: node-opcua renews at 75% of the
  // lifetime, and the server closes the channel a quarter (2.5 s at least)
  // after the end. A lifetime of 20 s leaves a busy client (decoding the
  // 100,000 values) 10 s to do it on a loaded machine.
  const client = createClient("ScadaInteropClient", pkiFolder, {
    defaultSecureTokenLifetime: scenario === "full" ? 20000 : 600000,
  });
  let renewed = 0;
  client.on("security_token_renewed", () => {
    renewed += 1;
  });
  if (scenario === "sessions") return sessions(client);
  if (scenario === "hold") return hold(client);
  if (scenario === "browse") return browse(client);
  if (scenario === "subscribe") return subscribe(client);
  if (scenario === "close_loop") return closeLoop(client);
  if (scenario === "leave_sessions") return leaveSessions(client);
  if (scenario === "browse_folder") return browseFolder(client);
  if (scenario === "server_object") return serverObject(client);

  await client.connect(url);
  report("connect", true);

  const endpoints = await client.getEndpoints();
  report("get_endpoints", endpoints.length > 0, {
    count: endpoints.length,
    url: endpoints[0]?.endpointUrl,
  });

  const session = await client.createSession();
  report("create_session", true, { session: session.sessionId.toString() });

  if (scenario === "full") {
    const count = 100000;
    const nodes = [];
    for (let i = 0; i < count; ++i) {
      nodes.push({ nodeId: `ns=2;i=${i + 1}`, attributeId: AttributeIds.Value });
    }
    const values = await session.read(nodes);
    const good = values.every(
      (v, i) => v.statusCode.value === 0 && v.value.value === i,
    );
    report("read", values.length === count && good, { count: values.length });

    const deadline = Date.now() + 30000;
    while (renewed === 0 && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    report("renew", renewed > 0, { renewed });
    const after = await session.read([
      { nodeId: "ns=2;i=1", attributeId: AttributeIds.Value },
    ]);
    report("read_after_renew", after.length === 1);
  } else {
    const values = await session.read([
      { nodeId: "ns=2;i=1", attributeId: AttributeIds.Value },
    ]);
    report("read", values.length === 1, { count: values.length });
  }

  await session.close();
  report("close_session", true);
  await client.disconnect();
  report("disconnect", true);
}

runBounded(run, kTimeoutMs);
