// A standard client's browse filters on the Objects folder, then its whole
// walk of an OPC UA server's address space:
// browses from the Root folder along hierarchical references (subtypes
// included), breadth first, each node once, at most 10,000 nodes; reads
// every attribute that each node's class must have and checks that all read
// Good; and says whether the `expected` nodes were reached below the Objects
// folder.
// Usage: node walk.mjs <url> <pki folder> [expected node id...]
// Prints one JSON line per step (see node_client.mjs).
import opcua from "node-opcua-client";
import { createClient, report, runBounded } from "./node_client.mjs";

const { AttributeIds, BrowseDirection, NodeClass } = opcua;

const [url, pkiFolder = "./pki", ...expected] = process.argv.slice(2);
const kTimeoutMs = 100000;
const kMaxNodes = 10000;
const kBrowseBatch = 100;
const kReadBatch = 1000;

const kCommon = [
  AttributeIds.NodeId,
  AttributeIds.NodeClass,
  AttributeIds.BrowseName,
  AttributeIds.DisplayName,
  AttributeIds.WriteMask,
  AttributeIds.UserWriteMask,
];
const kByClass = {
  [NodeClass.Object]: [AttributeIds.EventNotifier],
  [NodeClass.Variable]: [
    AttributeIds.DataType,
    AttributeIds.ValueRank,
    AttributeIds.AccessLevel,
    AttributeIds.UserAccessLevel,
    AttributeIds.MinimumSamplingInterval,
    AttributeIds.Historizing,
  ],
  [NodeClass.Method]: [AttributeIds.Executable, AttributeIds.UserExecutable],
  [NodeClass.ObjectType]: [AttributeIds.IsAbstract],
  [NodeClass.VariableType]: [
    AttributeIds.DataType,
    AttributeIds.ValueRank,
    AttributeIds.IsAbstract,
  ],
  [NodeClass.ReferenceType]: [AttributeIds.IsAbstract, AttributeIds.Symmetric],
  [NodeClass.DataType]: [AttributeIds.IsAbstract],
  [NodeClass.View]: [AttributeIds.ContainsNoLoops, AttributeIds.EventNotifier],
};

// Breadth first from the Root folder; each node with its class and whether
// it lies below the Objects folder.
async function walk(session) {
  const nodes = new Map([["ns=0;i=84", { nodeClass: NodeClass.Object }]]);
  let level = ["ns=0;i=84"];
  let browses = 0;
  let failedBrowses = 0;
  let bounded = false;
  while (level.length > 0 && !bounded) {
    const next = [];
    for (let i = 0; i < level.length && !bounded; i += kBrowseBatch) {
      const batch = level.slice(i, i + kBrowseBatch);
      const results = await session.browse(
        batch.map((nodeId) => ({
          nodeId,
          browseDirection: BrowseDirection.Forward,
          referenceTypeId: "HierarchicalReferences",
          includeSubtypes: true,
          nodeClassMask: 0,
          resultMask: 0x3f,
        })),
      );
      browses += batch.length;
      for (let k = 0; k < batch.length; ++k) {
        let result = results[k];
        const references = [...(result.references ?? [])];
        while (result.statusCode.value === 0 && result.continuationPoint?.length) {
          result = await session.browseNext(result.continuationPoint, false);
          references.push(...(result.references ?? []));
        }
        if (result.statusCode.value !== 0) failedBrowses += 1;
        const parent = nodes.get(batch[k]);
        const below = parent.belowObjects || batch[k] === "ns=0;i=85";
        for (const r of references) {
          const id = r.nodeId.toString();
          if (nodes.has(id)) continue;
          if (nodes.size >= kMaxNodes) {
            bounded = true;
            break;
          }
          nodes.set(id, { nodeClass: r.nodeClass, belowObjects: below });
          next.push(id);
        }
      }
    }
    level = next;
  }
  return { nodes, browses, failedBrowses, bounded };
}

// Reads the attributes each node's class must have: the ones not Good, the
// count per node class, the event sources and the historized variables.
async function readMandatory(session, nodes) {
  const reads = [];
  for (const [nodeId, node] of nodes) {
    for (const attributeId of [...kCommon, ...(kByClass[node.nodeClass] ?? [])])
      reads.push({ nodeId, attributeId });
  }
  const failures = [];
  const classes = {};
  const eventSources = [];
  const historized = [];
  for (let i = 0; i < reads.length; i += kReadBatch) {
    const batch = reads.slice(i, i + kReadBatch);
    const values = await session.read(batch);
    values.forEach((v, k) => {
      const { nodeId, attributeId } = batch[k];
      if (v.statusCode.value !== 0) {
        failures.push({ nodeId, attributeId, status: v.statusCode.value });
      } else if (attributeId === AttributeIds.NodeClass) {
        classes[v.value.value] = (classes[v.value.value] ?? 0) + 1;
      } else if (attributeId === AttributeIds.EventNotifier && v.value.value) {
        eventSources.push(nodeId);
      } else if (attributeId === AttributeIds.Historizing && v.value.value) {
        historized.push(nodeId);
      }
    });
  }
  return { count: reads.length, failures, classes, eventSources, historized };
}

// The Objects folder browsed forward with each filter a client uses: the
// count of references (or the status) each gives.
async function filters(session) {
  const describe = (referenceTypeId, includeSubtypes, extra = {}) => ({
    nodeId: "i=85",
    browseDirection: BrowseDirection.Forward,
    referenceTypeId,
    includeSubtypes,
    resultMask: 0x3f,
    ...extra,
  });
  const results = await session.browse([
    describe(null, true),
    describe(null, false),
    describe("Organizes", false),
    describe("HierarchicalReferences", true),
    describe("HierarchicalReferences", false),
    describe(null, true, { nodeClassMask: NodeClass.Variable }),
    describe("ns=0;i=999999", true),
    describe("i=85", true),
    { ...describe(null, true), nodeId: "ns=0;i=999999" },
  ]);
  return results.map((r) =>
    r.statusCode.value === 0 ? (r.references ?? []).length : r.statusCode.value,
  );
}

async function run() {
  const client = createClient("ScadaWalkClient", pkiFolder);
  await client.connect(url);
  const session = await client.createSession();
  report("filters", true, { counts: await filters(session) });
  const start = Date.now();
  const { nodes, browses, failedBrowses, bounded } = await walk(session);
  const walkMs = Date.now() - start;
  report("walk", failedBrowses === 0 && !bounded, {
    nodes: nodes.size,
    browses,
    failedBrowses,
    bounded,
    ms: walkMs,
  });
  const read = await readMandatory(session, nodes);
  report("read", read.failures.length === 0, {
    reads: read.count,
    classes: read.classes,
    eventSources: read.eventSources,
    historized: read.historized,
    failures: read.failures.slice(0, 10),
    failureCount: read.failures.length,
    ms: Date.now() - start - walkMs,
  });
  const missing = expected.filter((id) => !nodes.get(id)?.belowObjects);
  report("expected", missing.length === 0, { missing });
  await session.close();
  await client.disconnect();
  report("disconnect", true, { ms: Date.now() - start });
}

runBounded(run, kTimeoutMs);
