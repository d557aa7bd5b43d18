// Comparison bridge for bench/opcua-service.sh: does vantrel's job for one OPC source with
// node-opcua-client and the mqtt package. It reads N Double variables (ns=2;s=Bench.Double.<i>)
// in one Read request per cycle on an absolute schedule, collects 5-second packets and publishes
// each packet as one JSON message with QoS 1.
//
// node bridge.js --url opc.tcp://127.0.0.1:PORT --nodes N --rate HZ --seconds S
//                --broker mqtt://127.0.0.1:PORT --pki DIR [--topic TOPIC] [--hold]
//                [--security-mode None|Sign|SignAndEncrypt] [--security-policy NAME]
//
// --security-mode and --security-policy (None, Basic256Sha256, Aes128_Sha256_RsaOaep,
// Aes256_Sha256_RsaPss) choose the secure channel; both default to None. A secured channel uses the
// client certificate below --pki (made at the first start) and accepts any server certificate.
//
// Prints "SAMPLING" on standard output when the schedule starts and, at the end, one JSON line:
// {"cycles":…,"values":…,"badValues":…,"wallMicros":…,"loopCpuMicros":…,"processCpuMicros":…,
//  "packets":…,"acked":…,"lateness":{"p50":…,"p99":…,"max":…}} (lateness in microseconds).
// With --hold it then stays alive until SIGTERM, so the caller can read /proc for it.
"use strict";

const path = require("path");
const mqtt = require("mqtt");
const { OPCUAClient, AttributeIds, MessageSecurityMode, SecurityPolicy } = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

const PACKET_SECONDS = 5;
const ACK_WAIT_MS = 30000;

function parseArguments(argv) {
    const options = {
        url: "", nodes: 1, rate: 10, seconds: 10, broker: "", pki: "",
        topic: "bridge/Bench/dc/all", hold: false, securityMode: "None", securityPolicy: "None",
    };
    for (let i = 2; i < argv.length; ++i) {
        const name = argv[i];
        if (name === "--hold") {
            options.hold = true;
            continue;
        }
        const value = argv[++i];
        if (value === undefined) throw new Error("missing value for " + name);
        switch (name) {
            case "--url": options.url = value; break;
            case "--nodes": options.nodes = Number(value); break;
            case "--rate": options.rate = Number(value); break;
            case "--seconds": options.seconds = Number(value); break;
            case "--broker": options.broker = value; break;
            case "--pki": options.pki = value; break;
            case "--topic": options.topic = value; break;
            case "--security-mode": options.securityMode = value; break;
            case "--security-policy": options.securityPolicy = value; break;
            default: throw new Error("unknown argument " + name);
        }
    }
    if (!options.url || !options.pki || !options.broker) {
        throw new Error("--url, --pki and --broker are required");
    }
    if (typeof MessageSecurityMode[options.securityMode] !== "number" || options.securityMode === "Invalid") {
        throw new Error("unknown --security-mode " + options.securityMode);
    }
    if (SecurityPolicy[options.securityPolicy] === undefined) {
        throw new Error("unknown --security-policy " + options.securityPolicy);
    }
    for (const key of ["nodes", "rate", "seconds"]) {
        if (!(options[key] > 0)) throw new Error("--" + key + " must be positive");
    }
    return options;
}

const sleepMs = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const nowNanos = () => process.hrtime.bigint();
const unixMicros = () => Math.round((performance.timeOrigin + performance.now()) * 1000);

function percentile(sorted, fraction) {
    if (sorted.length === 0) return 0;
    const index = Math.min(sorted.length - 1, Math.ceil(fraction * sorted.length) - 1);
    return sorted[Math.max(0, index)];
}

// One packet: the timestamps (unix microseconds) and one value column per node.
class Packet {
    constructor(nodes) {
        this.timestamps = [];
        this.columns = Array.from({ length: nodes }, () => []);
    }

    get size() { return this.timestamps.length; }

    add(timestamp, dataValues) {
        this.timestamps.push(timestamp);
        let bad = 0;
        for (let c = 0; c < this.columns.length; ++c) {
            const dataValue = dataValues[c];
            if ((dataValue.statusCode.value & 0xc0000000) === 0 && dataValue.value) {
                this.columns[c].push(String(dataValue.value.value));
            } else {
                this.columns[c].push("");
                ++bad;
            }
        }
        return bad;
    }

    render(url, source) {
        return JSON.stringify({
            header: { message_type: "MQTT", key: "DataContent", source_id: url },
            body: {
                uri: url,
                source,
                timestamp: this.timestamps,
                dataValues: this.columns.map((value, c) => ({ key: "D" + c, value })),
            },
        });
    }
}

async function connectOpcua(options) {
    const client = OPCUAClient.create({
        applicationName: "VantrelBenchBridge",
        securityMode: MessageSecurityMode[options.securityMode],
        securityPolicy: SecurityPolicy[options.securityPolicy],
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 0 },
        clientCertificateManager: new OPCUACertificateManager({
            rootFolder: path.join(options.pki, "bridge"),
            automaticallyAcceptUnknownCertificate: true,
        }),
    });
    await client.connect(options.url);
    const session = await client.createSession();
    return { client, session };
}

async function main() {
    const options = parseArguments(process.argv);
    const { client, session } = await connectOpcua(options);
    const broker = await mqtt.connectAsync(options.broker, {
        clientId: "vantrel-bench-bridge-" + process.pid,
        clean: true,
        reconnectPeriod: 1000,
    });

    const nodesToRead = [];
    for (let i = 0; i < options.nodes; ++i) {
        nodesToRead.push({ nodeId: "ns=2;s=Bench.Double." + i, attributeId: AttributeIds.Value });
    }
    const packetSize = Math.max(1, Math.round(options.rate * PACKET_SECONDS));
    let packet = new Packet(options.nodes);
    let packets = 0;
    let acked = 0;
    let publishErrors = 0;
    const pending = new Set();
    const publish = () => {
        const payload = packet.render(options.url, "Bench");
        packet = new Packet(options.nodes);
        ++packets;
        const done = new Promise((resolve) => {
            broker.publish(options.topic, payload, { qos: 1 }, (error) => {
                if (error) ++publishErrors; else ++acked;
                resolve();
            });
        });
        pending.add(done);
        done.then(() => pending.delete(done));
    };

    const period = BigInt(Math.round(1e9 / options.rate));
    const lateness = [];
    let cycles = 0;
    let badValues = 0;
    process.stdout.write("SAMPLING\n");
    const cpuBefore = process.cpuUsage();
    const start = nowNanos();
    const end = start + BigInt(Math.round(options.seconds * 1e9));
    for (;;) {
        const deadline = start + BigInt(cycles) * period;
        if (deadline >= end) break;
        for (let now = nowNanos(); now < deadline; now = nowNanos()) {
            await sleepMs(Math.max(1, Math.ceil(Number(deadline - now) / 1e6)));
        }
        lateness.push(Number(nowNanos() - deadline) / 1000);
        const timestamp = unixMicros();
        const dataValues = await session.read(nodesToRead);
        if (dataValues.length !== options.nodes) throw new Error("short read");
        badValues += packet.add(timestamp, dataValues);
        ++cycles;
        if (packet.size >= packetSize) publish();
    }
    if (packet.size > 0) publish();
    const wallMicros = Number(nowNanos() - start) / 1000;
    const loopCpu = process.cpuUsage(cpuBefore);

    const timeout = sleepMs(ACK_WAIT_MS).then(() => "timeout");
    if (await Promise.race([Promise.all([...pending]), timeout]) === "timeout") {
        process.stderr.write("bridge: " + pending.size + " packets not acknowledged\n");
    }
    const processCpu = process.cpuUsage();
    lateness.sort((a, b) => a - b);
    process.stdout.write(JSON.stringify({
        cycles,
        values: cycles * options.nodes,
        badValues,
        wallMicros: Math.round(wallMicros),
        loopCpuMicros: loopCpu.user + loopCpu.system,
        processCpuMicros: processCpu.user + processCpu.system,
        packets,
        acked,
        publishErrors,
        lateness: {
            p50: Math.round(percentile(lateness, 0.5)),
            p99: Math.round(percentile(lateness, 0.99)),
            max: Math.round(lateness.length ? lateness[lateness.length - 1] : 0),
        },
    }) + "\n");

    await broker.endAsync();
    await session.close();
    await client.disconnect();
    if (options.hold) {
        await new Promise((resolve) => {
            process.once("SIGTERM", resolve);
            process.once("SIGINT", resolve);
            setInterval(() => {}, 1 << 30);
        });
    }
    process.exit(0);
}

main().catch((error) => {
    process.stderr.write("bridge failed: " + (error && error.stack ? error.stack : error) + "\n");
    process.exit(1);
});
