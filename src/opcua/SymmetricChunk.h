#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/MessageChunk.h"
#include "opcua/SecurityPolicy.h"
#include "opcua/SymmetricCrypto.h"

namespace opcua {

// MSG and CLO chunks secured with the symmetric keys of the channel's current token (OPC UA
// Part 6, 6.7.2):
//
//   message header (MSG or CLO, chunk type, size of the chunk as sent, channel id), token id
//   -- encrypted with AES-CBC from here on, in mode SignAndEncrypt only --
//   sequence header (sequence number, request id)
//   body
//   padding (PaddingSize, Padding), in mode SignAndEncrypt only
//   HMAC-SHA256 over everything from the message header to the end of the padding
//
// A sender uses a cipher of its own keys (a client: ChannelKeys::client), a receiver one of the
// sender's (a client: ChannelKeys::server of the token named in the chunk). In mode None the chunks
// are the plain ones of MessageChunk.h, built and read by the same code as before, and the keys are
// not used.

// The message with body (after its type id) in chunks of at most maxChunkSize bytes, numbered from
// sequenceNumber on (advanced past the last), as encodeSecureMessage splits it. header gives
// messageType ("MSG" or "CLO"), channelId, tokenId and requestId; its chunkType, sequenceNumber
// and body are ignored. Throws StatusCodeError BadEncodingLimitsExceeded when no body byte fits
// into maxChunkSize, BadSecurityPolicyRejected for the mode Invalid.
std::vector<std::string> encodeSymmetricMessage(MessageSecurityMode mode,
                                                const SymmetricCipher& cipher,
                                                const SecureChunk& header, std::string_view body,
                                                std::size_t maxChunkSize, uint32_t& sequenceNumber);

// The token id of a received MSG or CLO chunk, to choose the keys to open it with (during a
// renewal the previous token's keys still open chunks of that token). Nothing of it is verified
// yet. Throws DisconnectError BadTcpMessageTypeInvalid for a chunk too short to hold one.
uint32_t symmetricTokenId(std::string_view chunk);

// Opens one complete received MSG or CLO chunk (its size field must match its length): decrypts
// it (SignAndEncrypt), verifies the HMAC before anything of the content is used (compared in
// constant time), checks and strips the padding. Token id, channel id and sequence number are
// returned, not checked. A refusal is a DisconnectError BadSecurityChecksFailed and returns
// nothing of the body. Mode None reads the chunk with decodeSecureChunk.
SecureChunk openSymmetricChunk(MessageSecurityMode mode, const SymmetricCipher& cipher,
                               std::string_view chunk);

}  // namespace opcua
