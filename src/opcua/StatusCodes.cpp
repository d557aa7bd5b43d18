#include "opcua/StatusCodes.h"

#include <cstdio>

namespace opcua::status {

namespace {

struct NamedCode {
    uint32_t code;
    const char* name;
};

constexpr NamedCode NAMES[] = {
    {Good, "Good"},
    {BadUnexpectedError, "BadUnexpectedError"},
    {BadInternalError, "BadInternalError"},
    {BadOutOfMemory, "BadOutOfMemory"},
    {BadCommunicationError, "BadCommunicationError"},
    {BadEncodingError, "BadEncodingError"},
    {BadDecodingError, "BadDecodingError"},
    {BadEncodingLimitsExceeded, "BadEncodingLimitsExceeded"},
    {BadUnknownResponse, "BadUnknownResponse"},
    {BadTimeout, "BadTimeout"},
    {BadServiceUnsupported, "BadServiceUnsupported"},
    {BadShutdown, "BadShutdown"},
    {BadServerNotConnected, "BadServerNotConnected"},
    {BadServerHalted, "BadServerHalted"},
    {BadNothingToDo, "BadNothingToDo"},
    {BadTooManyOperations, "BadTooManyOperations"},
    {BadCertificateInvalid, "BadCertificateInvalid"},
    {BadCertificateUntrusted, "BadCertificateUntrusted"},
    {BadSecurityChecksFailed, "BadSecurityChecksFailed"},
    {BadUserAccessDenied, "BadUserAccessDenied"},
    {BadIdentityTokenInvalid, "BadIdentityTokenInvalid"},
    {BadIdentityTokenRejected, "BadIdentityTokenRejected"},
    {BadSecureChannelIdInvalid, "BadSecureChannelIdInvalid"},
    {BadInvalidTimestamp, "BadInvalidTimestamp"},
    {BadInvalidState, "BadInvalidState"},
    {BadNonceInvalid, "BadNonceInvalid"},
    {BadSessionIdInvalid, "BadSessionIdInvalid"},
    {BadSessionClosed, "BadSessionClosed"},
    {BadSessionNotActivated, "BadSessionNotActivated"},
    {BadRequestHeaderInvalid, "BadRequestHeaderInvalid"},
    {BadNodeIdInvalid, "BadNodeIdInvalid"},
    {BadNodeIdUnknown, "BadNodeIdUnknown"},
    {BadAttributeIdInvalid, "BadAttributeIdInvalid"},
    {BadNotReadable, "BadNotReadable"},
    {BadSecurityModeRejected, "BadSecurityModeRejected"},
    {BadSecurityPolicyRejected, "BadSecurityPolicyRejected"},
    {BadTooManySessions, "BadTooManySessions"},
    {BadApplicationSignatureInvalid, "BadApplicationSignatureInvalid"},
    {BadTcpServerTooBusy, "BadTcpServerTooBusy"},
    {BadTcpMessageTypeInvalid, "BadTcpMessageTypeInvalid"},
    {BadTcpSecureChannelUnknown, "BadTcpSecureChannelUnknown"},
    {BadTcpMessageTooLarge, "BadTcpMessageTooLarge"},
    {BadTcpNotEnoughResources, "BadTcpNotEnoughResources"},
    {BadTcpInternalError, "BadTcpInternalError"},
    {BadTcpEndpointUrlInvalid, "BadTcpEndpointUrlInvalid"},
    {BadRequestInterrupted, "BadRequestInterrupted"},
    {BadRequestTimeout, "BadRequestTimeout"},
    {BadSecureChannelClosed, "BadSecureChannelClosed"},
    {BadSecureChannelTokenUnknown, "BadSecureChannelTokenUnknown"},
    {BadSequenceNumberInvalid, "BadSequenceNumberInvalid"},
    {BadProtocolVersionUnsupported, "BadProtocolVersionUnsupported"},
    {BadNotConnected, "BadNotConnected"},
    {BadConnectionRejected, "BadConnectionRejected"},
    {BadDisconnect, "BadDisconnect"},
    {BadConnectionClosed, "BadConnectionClosed"},
    {BadRequestTooLarge, "BadRequestTooLarge"},
    {BadResponseTooLarge, "BadResponseTooLarge"},
};

}  // namespace

bool meansConnectionLost(uint32_t code) {
    // The low 16 bits carry info bits; the code itself is in the high half.
    switch (code & 0xFFFF0000u) {
        case BadCommunicationError:
        case BadTimeout:
        case BadShutdown:
        case BadServerNotConnected:
        case BadServerHalted:
        case BadSecureChannelIdInvalid:
        case BadSessionIdInvalid:
        case BadSessionClosed:
        case BadSessionNotActivated:
        case BadTcpServerTooBusy:
        case BadTcpMessageTypeInvalid:
        case BadTcpSecureChannelUnknown:
        case BadTcpMessageTooLarge:
        case BadTcpNotEnoughResources:
        case BadTcpInternalError:
        case BadRequestInterrupted:
        case BadRequestTimeout:
        case BadSecureChannelClosed:
        case BadSecureChannelTokenUnknown:
        case BadSequenceNumberInvalid:
        case BadNotConnected:
        case BadConnectionRejected:
        case BadDisconnect:
        case BadConnectionClosed:
            return true;
        default:
            return false;
    }
}

std::string name(uint32_t code) {
    for (const auto& named : NAMES) {
        if (named.code == (code & 0xFFFF0000u)) return named.name;
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", code);
    return text;
}

}  // namespace opcua::status
