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

// Discovery and sessions only: anonymous and by user name (any password).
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
  const named = await client.createSession({
    type: opcua.UserTokenType.UserName,
    userName: "operator",
    password: "any password",
  });
  report("create_user_session", true, { session: named.sessionId.toString() });
  await named.close();
  report("close_user_session", true);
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

// 100 sessions on one connection, then the process ends without closing
// anything: the server sees the socket go and the sessions stay orphaned.
async function leaveSessions(client) {
  await client.connect(url);
  for (let i = 0; i < 100; ++i) await client.createSession();
  report("sessions_left", true, { count: 100 });
  process.exit(0);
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
