// Reference for bench/OpcuaReadBench.cpp: reads N Double variables per call with node-opcua-client
// in a loop and reports the client process's own CPU time for the loop.
//
// node client-bench.js --url opc.tcp://127.0.0.1:PORT --nodes N --seconds S --pki DIR
//
// Prints one JSON line: {"calls":…,"values":…,"cpuMicros":…,"wallMicros":…}.
"use strict";

const path = require("path");
const { OPCUAClient, AttributeIds, MessageSecurityMode, SecurityPolicy } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

function parseArguments(argv) {
    const options = { url: "", nodes: 1, seconds: 3, pki: "" };
    for (let i = 2; i < argv.length; i += 2) {
        const value = argv[i + 1];
        switch (argv[i]) {
            case "--url": options.url = value; break;
            case "--nodes": options.nodes = Number(value); break;
            case "--seconds": options.seconds = Number(value); break;
            case "--pki": options.pki = value; break;
            default: throw new Error("unknown argument " + argv[i]);
        }
    }
    if (!options.url || !options.pki) throw new Error("--url and --pki are required");
    return options;
}

async function main() {
    const options = parseArguments(process.argv);
    const client = OPCUAClient.create({
        applicationName: "VantrelBenchReference",
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 0 },
        clientCertificateManager: new OPCUACertificateManager({
            rootFolder: path.join(options.pki, "client"),
            automaticallyAcceptUnknownCertificate: true,
        }),
    });
    await client.connect(options.url);
    const session = await client.createSession();
    const nodesToRead = [];
    for (let i = 0; i < options.nodes; ++i) {
        nodesToRead.push({ nodeId: "ns=2;s=Bench.Double." + i, attributeId: AttributeIds.Value });
    }
    const readOnce = async () => {
        const values = await session.read(nodesToRead);
        if (values.length !== options.nodes) throw new Error("short read");
    };
    for (let i = 0; i < 20; ++i) await readOnce();  // warm-up: JIT and buffers

    const cpuBefore = process.cpuUsage();
    const start = process.hrtime.bigint();
    const end = start + BigInt(Math.round(options.seconds * 1e9));
    let calls = 0;
    while (process.hrtime.bigint() < end) {
        await readOnce();
        ++calls;
    }
    const wallMicros = Number(process.hrtime.bigint() - start) / 1000;
    const cpu = process.cpuUsage(cpuBefore);
    process.stdout.write(JSON.stringify({
        calls, values: calls * options.nodes, cpuMicros: cpu.user + cpu.system, wallMicros,
    }) + "\n");
    await session.close();
    await client.disconnect();
}

main().catch((error) => {
    process.stderr.write("reference client failed: " + (error && error.stack ? error.stack : error) + "\n");
    process.exit(1);
});
