// What the node-opcua-client scripts of the interop tests share: one JSON
// line per step ({"step": ..., "ok": ...}), a client with security None, no
// reconnection and session keep-alive off, and a run bounded by a time-out
// after which the process exits with status 2.
import opcua from "node-opcua-client";
import certificateManagerModule from "node-opcua-certificate-manager";

const { MessageSecurityMode, OPCUAClient, SecurityPolicy } = opcua;
const { OPCUACertificateManager } = certificateManagerModule;

export function report(step, ok, extra = {}) {
  process.stdout.write(JSON.stringify({ step, ok, ...extra }) + "\n");
}

// A client named `applicationName` whose certificates live in `pkiFolder`;
// `options` adds to or overrides the shared settings.
export function createClient(applicationName, pkiFolder, options = {}) {
  const certificateManager = new OPCUACertificateManager({
    rootFolder: pkiFolder,
    automaticallyAcceptUnknownCertificate: true,
  });
  return OPCUAClient.create({
    applicationName,
    clientCertificateManager: certificateManager,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    securityMode: MessageSecurityMode.None,
    securityPolicy: SecurityPolicy.None,
    endpointMustExist: false,
    keepSessionAlive: false,
    requestedSessionTimeout: 60000,
    ...options,
  });
}

// A subscription that publishes every 500 ms with a max keep-alive count of
// 3: a keep-alive is due after 1.5 s without data.
export function createKeepAliveSubscription(session) {
  return session.createSubscription2({
    requestedPublishingInterval: 500,
    requestedMaxKeepAliveCount: 3,
    requestedLifetimeCount: 30,
    maxNotificationsPerPublish: 0,
    publishingEnabled: true,
    priority: 1,
  });
}

// Records the error of every Publish of `session` that fails (a fault such
// as BadTimeout included) in `errors`.
export function recordPublishErrors(session, errors) {
  const publish = session.publish.bind(session);
  session.publish = (request, callback) =>
    publish(request, (error, response) => {
      if (error) errors.push(String(error.message ?? error));
      callback(error, response);
    });
}

// Runs `run` and exits: 0 once it finished, 1 after an error (reported),
// 2 when it took longer than `timeoutMs`.
export function runBounded(run, timeoutMs) {
  const timer = setTimeout(() => {
    report("timeout", false);
    process.exit(2);
  }, timeoutMs);
  run()
    .then(() => {
      clearTimeout(timer);
      process.exit(0);
    })
    .catch((error) => {
      report("error", false, { message: String(error?.message ?? error) });
      clearTimeout(timer);
      process.exit(1);
    });
}
