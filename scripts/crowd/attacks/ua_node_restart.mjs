// node-opcua clients with their default reconnection, each with a session
// of its own user, reading the server's clock every 0.5 s; one JSON line
// per event: {"client", "event": "in"|"read_failed"|"read_ok"|"reconnect"
// |"error", "t": ms since the epoch}. Driven by ua_node_restart.py.
// Arguments: endpoint URL, first user number, client count, pki folder,
// seconds to run.
// The peer programs live in tests/node_modules (PEER_MODULES names it).
import { createRequire } from "node:module";

const require = createRequire(process.env.PEER_MODULES + "/");
const opcua = require("node-opcua-client");
const certificateManagerModule = require("node-opcua-certificate-manager");

const { MessageSecurityMode, OPCUAClient, SecurityPolicy, UserTokenType } =
  opcua;
const { OPCUACertificateManager } = certificateManagerModule;
const [url, firstUser, count, pki, seconds] = process.argv.slice(2);

function say(client, event, extra = {}) {
  process.stdout.write(
    JSON.stringify({ client, event, t: Date.now(), ...extra }) + "\n");
}

async function station(n, certificateManager) {
  const client = OPCUAClient.create({
    applicationName: "station" + n,
    clientCertificateManager: certificateManager,
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    endpointMustExist: false,
  });
  client.on("connection_lost", () => say(n, "lost"));
  client.on("connection_reestablished", () => say(n, "reconnect"));
  client.on("backoff", (retry, delay) => say(n, "backoff", { retry, delay }));
  await client.connect(url);
  const session = await client.createSession({
    type: UserTokenType.UserName,
    userName: "u" + (Number(firstUser) + n),
    password: "secret",
  });
  say(n, "in");
  let failing = false;
  for (;;) {
    try {
      await session.read({ nodeId: "ns=0;i=2258", attributeId: 13 });
      say(n, "read_ok");
      failing = false;
    } catch (error) {
      if (!failing) say(n, "read_failed", { message: String(error.message) });
      failing = true;
    }
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
}

const certificateManager = new OPCUACertificateManager({
  rootFolder: pki,
  automaticallyAcceptUnknownCertificate: true,
});
await certificateManager.initialize();
for (let n = 0; n < Number(count); ++n) {
  station(n, certificateManager).catch((error) =>
    say(n, "error", { message: String(error?.message ?? error) }));
}
setTimeout(() => process.exit(0), Number(seconds) * 1000);
