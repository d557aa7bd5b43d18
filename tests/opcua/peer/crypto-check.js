// Cross-check of Vantrel's secured chunks with node-opcua's own security functions (the test
// tests/opcua/OpcuaSecureChunkPeerTest.cpp drives it).
//
// node crypto-check.js INPUT OUTPUT
//
// INPUT and OUTPUT hold one "name=hex" line per value. The input carries the policy uri, both
// nonces, certificates and private keys, chunks the Vantrel client built and pieces for the
// answers; the output carries what node-opcua makes of them and what it builds in return:
//   clientKeys / serverKeys   signing key, encrypting key and IV as node-opcua derives them
//   msgEncryptedPlain/Ok      the SignAndEncrypt MSG chunk decrypted, and its HMAC checked
//   msgSignedOk               the HMAC of the Sign MSG chunk checked
//   opnPlain/opnOk            the OPN chunk decrypted with the server key, its signature checked
//   dataSignature             node-opcua's signature of "data" with the server key
//   dataEncrypted             node-opcua's encryption of "data" for the client certificate
//   reply                     a SignAndEncrypt MSG chunk built from "replyStart" with the server
//                             keys: padding, HMAC and AES-CBC done here
"use strict";

const fs = require("fs");
const nodeCrypto = require("crypto");
const client = require("node-opcua-client");
const opcuaCrypto = require(
    require.resolve("node-opcua-crypto", { paths: [require.resolve("node-opcua-client")] }));

const input = {};
for (const line of fs.readFileSync(process.argv[2], "utf8").split("\n")) {
    const equals = line.indexOf("=");
    if (equals > 0) input[line.slice(0, equals)] = Buffer.from(line.slice(equals + 1), "hex");
}
const output = [];
const put = (name, bytes) => output.push(`${name}=${Buffer.from(bytes).toString("hex")}`);
const flag = (value) => Buffer.from([value ? 1 : 0]);

const factory = client.getCryptoFactory(client.fromURI(input.policyUri.toString()));
const keys = client.computeDerivedKeys(factory, input.serverNonce, input.clientNonce);
for (const [name, derived] of [["client", keys.derivedClientKeys], ["server", keys.derivedServerKeys]]) {
    put(`${name}Keys`, Buffer.concat([derived.signingKey, derived.encryptingKey,
                                      derived.initializationVector]));
}

const CLEAR = 16;  // message header, channel id, token id
const encrypted = input.msgEncrypted;
const msgPlain = Buffer.concat([encrypted.subarray(0, CLEAR),
    opcuaCrypto.decryptBufferWithDerivedKeys(encrypted.subarray(CLEAR), keys.derivedClientKeys)]);
put("msgEncryptedPlain", msgPlain);
put("msgEncryptedOk",
    flag(opcuaCrypto.verifyChunkSignatureWithDerivedKeys(msgPlain, keys.derivedClientKeys)));
put("msgSignedOk",
    flag(opcuaCrypto.verifyChunkSignatureWithDerivedKeys(input.msgSigned, keys.derivedClientKeys)));

const serverKey = opcuaCrypto.coercePEMorDerToPrivateKey(
    nodeCrypto.createPrivateKey({ key: input.serverPrivateKey, format: "der", type: "pkcs8" })
        .export({ format: "pem", type: "pkcs8" }));
const opnHeaderSize = input.opnHeaderSize.readUInt32LE(0);
const opnPlain = factory.asymmetricDecrypt(input.opn.subarray(opnHeaderSize), serverKey);
put("opnPlain", opnPlain);
const clientKeyBytes = new nodeCrypto.X509Certificate(input.clientCertificate).publicKey
    .export({ format: "der", type: "spki" });
const signatureLength = nodeCrypto.createPublicKey({ key: clientKeyBytes, format: "der",
                                                     type: "spki" }).asymmetricKeyDetails
    .modulusLength / 8;
const signedOpn = Buffer.concat([input.opn.subarray(0, opnHeaderSize),
                                 opnPlain.subarray(0, opnPlain.length - signatureLength)]);
put("opnOk", flag(factory.asymmetricVerify(signedOpn, opnPlain.subarray(opnPlain.length -
                                                                        signatureLength),
                                           input.clientCertificate)));

put("dataSignature", factory.asymmetricSign(input.data, serverKey));
put("dataEncrypted", factory.asymmetricEncrypt(
    input.data, new nodeCrypto.X509Certificate(input.clientCertificate).publicKey));

// PaddingSize and padding so that sequence header, body, padding and HMAC fill whole blocks.
const start = Buffer.from(input.replyStart);
const used = (start.length - CLEAR + 1 + 32) % 16;
const count = used === 0 ? 0 : 16 - used;
const unsigned = Buffer.concat([start, Buffer.alloc(count + 1, count)]);
unsigned.writeUInt32LE(unsigned.length + 32, 4);
const signature = opcuaCrypto.makeMessageChunkSignatureWithDerivedKeys(unsigned,
                                                                      keys.derivedServerKeys);
const sealed = Buffer.concat([unsigned, signature]);
put("reply", Buffer.concat([sealed.subarray(0, CLEAR),
    opcuaCrypto.encryptBufferWithDerivedKeys(sealed.subarray(CLEAR), keys.derivedServerKeys)]));

fs.writeFileSync(process.argv[3], output.join("\n") + "\n");
