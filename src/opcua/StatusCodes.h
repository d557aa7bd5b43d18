#pragma once

#include <cstdint>
#include <string>

// The numeric status codes of OPC UA (OPC UA Part 4, 7.34 and OPC UA Part 6, Annex A) that this
// client produces or reacts to. The top two bits give the severity: 00 good, 01 uncertain, 10 bad.
namespace opcua::status {

constexpr uint32_t Good = 0x00000000;
constexpr uint32_t BadUnexpectedError = 0x80010000;
constexpr uint32_t BadInternalError = 0x80020000;
constexpr uint32_t BadOutOfMemory = 0x80030000;
constexpr uint32_t BadCommunicationError = 0x80050000;
constexpr uint32_t BadEncodingError = 0x80060000;
constexpr uint32_t BadDecodingError = 0x80070000;
constexpr uint32_t BadEncodingLimitsExceeded = 0x80080000;
constexpr uint32_t BadUnknownResponse = 0x80090000;
constexpr uint32_t BadTimeout = 0x800A0000;
constexpr uint32_t BadServiceUnsupported = 0x800B0000;
constexpr uint32_t BadShutdown = 0x800C0000;
constexpr uint32_t BadServerNotConnected = 0x800D0000;
constexpr uint32_t BadServerHalted = 0x800E0000;
constexpr uint32_t BadNothingToDo = 0x800F0000;
constexpr uint32_t BadTooManyOperations = 0x80100000;
constexpr uint32_t BadCertificateInvalid = 0x80120000;
constexpr uint32_t BadSecurityChecksFailed = 0x80130000;
constexpr uint32_t BadCertificateUntrusted = 0x801A0000;
constexpr uint32_t BadUserAccessDenied = 0x801F0000;
constexpr uint32_t BadIdentityTokenInvalid = 0x80200000;
constexpr uint32_t BadIdentityTokenRejected = 0x80210000;
constexpr uint32_t BadSecureChannelIdInvalid = 0x80220000;
constexpr uint32_t BadInvalidTimestamp = 0x80230000;
constexpr uint32_t BadInvalidState = 0x80AF0000;
constexpr uint32_t BadNonceInvalid = 0x80240000;
constexpr uint32_t BadSessionIdInvalid = 0x80250000;
constexpr uint32_t BadSessionClosed = 0x80260000;
constexpr uint32_t BadSessionNotActivated = 0x80270000;
constexpr uint32_t BadRequestHeaderInvalid = 0x802A0000;
constexpr uint32_t BadNodeIdInvalid = 0x80330000;
constexpr uint32_t BadNodeIdUnknown = 0x80340000;
constexpr uint32_t BadAttributeIdInvalid = 0x80350000;
constexpr uint32_t BadNotReadable = 0x803A0000;
constexpr uint32_t BadSecurityModeRejected = 0x80540000;
constexpr uint32_t BadSecurityPolicyRejected = 0x80550000;
constexpr uint32_t BadTooManySessions = 0x80560000;
constexpr uint32_t BadApplicationSignatureInvalid = 0x80580000;
constexpr uint32_t BadTcpServerTooBusy = 0x807D0000;
constexpr uint32_t BadTcpMessageTypeInvalid = 0x807E0000;
constexpr uint32_t BadTcpSecureChannelUnknown = 0x807F0000;
constexpr uint32_t BadTcpMessageTooLarge = 0x80800000;
constexpr uint32_t BadTcpNotEnoughResources = 0x80810000;
constexpr uint32_t BadTcpInternalError = 0x80820000;
constexpr uint32_t BadTcpEndpointUrlInvalid = 0x80830000;
constexpr uint32_t BadRequestInterrupted = 0x80840000;
constexpr uint32_t BadRequestTimeout = 0x80850000;
constexpr uint32_t BadSecureChannelClosed = 0x80860000;
constexpr uint32_t BadSecureChannelTokenUnknown = 0x80870000;
constexpr uint32_t BadSequenceNumberInvalid = 0x80880000;
constexpr uint32_t BadProtocolVersionUnsupported = 0x80BE0000;
constexpr uint32_t BadNotConnected = 0x808A0000;
constexpr uint32_t BadConnectionRejected = 0x80AC0000;
constexpr uint32_t BadDisconnect = 0x80AD0000;
constexpr uint32_t BadConnectionClosed = 0x80AE0000;
constexpr uint32_t BadRequestTooLarge = 0x80B80000;
constexpr uint32_t BadResponseTooLarge = 0x80B90000;

inline bool isBad(uint32_t code) { return (code & 0x80000000u) != 0; }
inline bool isUncertain(uint32_t code) { return (code & 0xC0000000u) == 0x40000000u; }
inline bool isGood(uint32_t code) { return (code & 0xC0000000u) == 0; }

// True for the codes that mean the connection or the session is gone, so the only way on is to
// connect again (as opposed to a code that concerns one request or one node).
bool meansConnectionLost(uint32_t code);

// "BadNodeIdUnknown" for a known code, otherwise the code in hexadecimal ("0x80AB0000").
std::string name(uint32_t code);

}  // namespace opcua::status
