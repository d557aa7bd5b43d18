// OPC UA test peer for the client layer: a node-opcua server with a few variables in namespace 2.
//
// node server.js --port N --pki DIR [--max-nodes-per-read N] [--user NAME:PASSWORD]
//                [--doubles N] [--token-lifetime MS] [--ready-file PATH]
//                [--hide-max-nodes-per-read 1] [--max-session-timeout MS] [--big-array N]
//                [--security secured-only] [--certificate PEM --private-key PEM]
//                [--application-uri URI]
//
// --hide-max-nodes-per-read: the limit is enforced (BadTooManyOperations) but the
// MaxNodesPerRead variable reads 0, as on servers that do not announce it.
// --max-session-timeout: sessions get at most this timeout, whatever the client asks for.
// --big-array: adds Machine.Big, a Byte array of N elements.
// --security secured-only: the endpoints are Basic256Sha256, Aes128_Sha256_RsaOaep and
// Aes256_Sha256_RsaPss, each with Sign and SignAndEncrypt, and none without security (a channel
// without security is still taken for GetEndpoints). Every client certificate is accepted.
// --certificate, --private-key: the server's own certificate (a PEM file, the leaf followed by
// its issuers, if any) and its key, instead of the self-signed pair made in the PKI folder.
// --application-uri: the ApplicationUri the server announces (default: node-opcua's own).
//
// Prints "READY <port>" on standard output (and into the --ready-file, when given) once it accepts
// connections, and runs until killed.
// Variables (ns=2, string identifiers): Machine.Speed (Double 12.5), Machine.Count (Int32 -42),
// Machine.Running (Boolean true), Machine.Name (String "Press 4"), Machine.Started (DateTime
// 2024-01-02T03:04:05Z), Machine.Temperatures (Double array 20.5, 21, 22.25), Peer.SessionCount
// (UInt32, the sessions currently open) and Bench.Double.0 .. Bench.Double.<N-1> (Double i / 2).
"use strict";

const fs = require("fs");
const path = require("path");
const { OPCUAServer } = require("node-opcua-server");
// Installed with the server, whose address space is built from these types.
const { Variant, DataType, VariantArrayType } = require("node-opcua-variant");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");

function parseArguments(argv) {
    const options = {
        port: 0, pki: "", maxNodesPerRead: 0, user: "", doubles: 0, tokenLifetime: 0, readyFile: "",
        hideMaxNodesPerRead: false, maxSessionTimeout: 0, bigArray: 0, security: "",
        certificate: "", privateKey: "", applicationUri: "",
    };
    for (let i = 2; i < argv.length; i += 2) {
        const value = argv[i + 1];
        switch (argv[i]) {
            case "--port": options.port = Number(value); break;
            case "--pki": options.pki = value; break;
            case "--max-nodes-per-read": options.maxNodesPerRead = Number(value); break;
            case "--user": options.user = value; break;
            case "--doubles": options.doubles = Number(value); break;
            case "--token-lifetime": options.tokenLifetime = Number(value); break;
            case "--ready-file": options.readyFile = value; break;
            case "--hide-max-nodes-per-read": options.hideMaxNodesPerRead = value === "1"; break;
            case "--max-session-timeout": options.maxSessionTimeout = Number(value); break;
            case "--big-array": options.bigArray = Number(value); break;
            case "--security": options.security = value; break;
            case "--certificate": options.certificate = value; break;
            case "--private-key": options.privateKey = value; break;
            case "--application-uri": options.applicationUri = value; break;
            default: throw new Error("unknown argument " + argv[i]);
        }
    }
    if (!options.port || !options.pki) throw new Error("--port and --pki are required");
    if (options.security !== "" && options.security !== "secured-only") {
        throw new Error("unknown --security " + options.security);
    }
    if ((options.certificate === "") !== (options.privateKey === "")) {
        throw new Error("--certificate and --private-key go together");
    }
    return options;
}

function addVariables(server, options) {
    const addressSpace = server.engine.addressSpace;
    const namespace = addressSpace.registerNamespace("urn:vantrel:test-peer");
    const machine = namespace.addObject({
        organizedBy: addressSpace.rootFolder.objects,
        browseName: "Machine",
    });
    const constant = (id, dataType, value, arrayType) =>
        namespace.addVariable({
            componentOf: machine,
            nodeId: "s=" + id,
            browseName: id,
            dataType,
            valueRank: arrayType ? 1 : -1,
            value: new Variant({ dataType: DataType[dataType], arrayType, value }),
        });
    constant("Machine.Speed", "Double", 12.5);
    constant("Machine.Count", "Int32", -42);
    constant("Machine.Running", "Boolean", true);
    constant("Machine.Name", "String", "Press 4");
    constant("Machine.Started", "DateTime", new Date(Date.UTC(2024, 0, 2, 3, 4, 5)));
    constant("Machine.Temperatures", "Double", [20.5, 21, 22.25], VariantArrayType.Array);

    namespace.addVariable({
        componentOf: machine,
        nodeId: "s=Peer.SessionCount",
        browseName: "Peer.SessionCount",
        dataType: "UInt32",
        value: {
            get: () => new Variant({ dataType: DataType.UInt32, value: server.currentSessionCount }),
        },
    });
    if (options.bigArray > 0) {
        const big = new Uint8Array(options.bigArray);
        for (let i = 0; i < big.length; ++i) big[i] = i % 256;
        constant("Machine.Big", "Byte", big, VariantArrayType.Array);
    }
    for (let i = 0; i < options.doubles; ++i) {
        constant("Bench.Double." + i, "Double", i / 2);
    }
}

async function main() {
    const options = parseArguments(process.argv);
    const serverCertificateManager = new OPCUACertificateManager({
        rootFolder: path.join(options.pki, "server"),
        automaticallyAcceptUnknownCertificate: true,
    });
    const userCertificateManager = new OPCUACertificateManager({
        rootFolder: path.join(options.pki, "user"),
        automaticallyAcceptUnknownCertificate: true,
    });
    const [userName, password] = options.user ? options.user.split(":") : ["", ""];
    const serverOptions = {
        port: options.port,
        host: "127.0.0.1",
        hostname: "127.0.0.1",
        serverCertificateManager,
        userCertificateManager,
        allowAnonymous: true,
        userManager: {
            isValidUser: (name, secret) => options.user !== "" && name === userName && secret === password,
        },
        serverCapabilities: { operationLimits: {} },
    };
    if (options.certificate) {
        serverOptions.certificateFile = options.certificate;
        serverOptions.privateKeyFile = options.privateKey;
    }
    if (options.applicationUri) serverOptions.serverInfo = { applicationUri: options.applicationUri };
    if (options.security === "secured-only") {
        const policy = "http://opcfoundation.org/UA/SecurityPolicy#";
        serverOptions.securityPolicies =
            [policy + "Basic256Sha256", policy + "Aes128_Sha256_RsaOaep", policy + "Aes256_Sha256_RsaPss"];
        serverOptions.securityModes = [2, 3];  // MessageSecurityMode Sign, SignAndEncrypt
    }
    if (options.tokenLifetime > 0) serverOptions.defaultSecureTokenLifetime = options.tokenLifetime;
    if (options.maxNodesPerRead > 0) {
        serverOptions.serverCapabilities.operationLimits.maxNodesPerRead = options.maxNodesPerRead;
    }
    const server = new OPCUAServer(serverOptions);
    if (options.maxSessionTimeout > 0) {
        const createSession = server._on_CreateSessionRequest.bind(server);
        server._on_CreateSessionRequest = (message, channel) => {
            const requested = message.request.requestedSessionTimeout || options.maxSessionTimeout;
            message.request.requestedSessionTimeout = Math.min(requested, options.maxSessionTimeout);
            return createSession(message, channel);
        };
    }
    await server.initialize();
    addVariables(server, options);
    if (options.hideMaxNodesPerRead) {
        const limit = server.engine.addressSpace.findNode("i=11705");
        limit.bindVariable({ get: () => new Variant({ dataType: DataType.UInt32, value: 0 }) }, true);
    }
    await server.start();
    process.stdout.write("READY " + options.port + "\n");
    if (options.readyFile) fs.writeFileSync(options.readyFile, "READY " + options.port + "\n");
}

main().catch((error) => {
    process.stderr.write("peer failed: " + (error && error.stack ? error.stack : error) + "\n");
    process.exit(1);
});
