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
