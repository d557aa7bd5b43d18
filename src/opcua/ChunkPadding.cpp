/*
 * Computes, writes and verifies the padding footer of encrypted chunks: the sender calls countFor
 * and write, and the receiver calls check after decryption with the signature already removed.
 * Every size follows the ChunkPadding fields, so they must match the chunk's keys first, and a
 * zero plainTextBlockSize would divide by zero.
 */
#include "opcua/ChunkPadding.h"

#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

constexpr std::size_t SEQUENCE_HEADER_SIZE = 8;

[[noreturn]] void refuse(const char* what) {
    throw StatusCodeError(status::BadSecurityChecksFailed, what);
}

}  // namespace

std::size_t ChunkPadding::countFor(std::size_t bytesToWrite) const {
    // E.g. blocks of 16, a 32-byte signature, one size byte and 100 bytes: (100+1+32) % 16 = 5, so
    // 11 padding bytes make 144, which is 9 blocks.
    const std::size_t used = (bytesToWrite + sizeBytes() + signatureSize) % plainTextBlockSize;
    return used == 0 ? 0 : plainTextBlockSize - used;
}

std::size_t ChunkPadding::maxBodySize(std::size_t maxChunkSize, std::size_t headerSize,
                                      std::size_t cipherTextBlockSize) const {
    if (maxChunkSize <= headerSize) return 0;
    // Only whole ciphertext blocks count. E.g. 1000 - 40 = 960 bytes in 16-byte blocks carry 960
    // plaintext bytes, and after 8 + 1 + 32 fixed bytes, 919 body bytes remain.
    const std::size_t blocks = (maxChunkSize - headerSize) / cipherTextBlockSize;
    const std::size_t room = blocks * plainTextBlockSize;
    const std::size_t fixed = SEQUENCE_HEADER_SIZE + sizeBytes() + signatureSize;
    return room > fixed ? room - fixed : 0;
}

void ChunkPadding::write(BinaryWriter& writer, std::size_t count) const {
    if (count > (extraPaddingByte ? 0xFFFFu : 0xFFu)) {
        throw StatusCodeError(status::BadInternalError, "padding beyond its size field");
    }
    // E.g. 300 with the extra byte: the low byte 44 is written 301 times (size byte plus padding),
    // then the high byte 1.
    const auto low = static_cast<uint8_t>(count & 0xFF);
    writer.writeByte(low);
    for (std::size_t i = 0; i < count; ++i) writer.writeByte(low);
    if (extraPaddingByte) writer.writeByte(static_cast<uint8_t>(count >> 8));
}

std::size_t ChunkPadding::check(std::string_view plain) const {
    if (plain.size() < SEQUENCE_HEADER_SIZE + sizeBytes()) refuse("no room for the padding");
    const auto byteAt = [&](std::size_t index) { return static_cast<uint8_t>(plain[index]); };
    // Without the extra byte the last byte is PaddingSize; with it, the last byte is the high
    // byte and the one before is the last padding byte or, for no padding, PaddingSize: both
    // carry the low byte.
    const uint8_t low = byteAt(plain.size() - sizeBytes());
    const std::size_t count =
        extraPaddingByte ? (static_cast<std::size_t>(byteAt(plain.size() - 1)) << 8) | low : low;
    const std::size_t footer = sizeBytes() + count;
    if (footer > plain.size() - SEQUENCE_HEADER_SIZE) refuse("padding larger than the body");
    const std::size_t start = plain.size() - footer;
    // Covers PaddingSize and every padding byte: count + 1 bytes from start must all equal the low
    // byte.
    for (std::size_t i = start; i <= start + count; ++i) {
        if (byteAt(i) != low) refuse("padding bytes do not match their size");
    }
    return footer;
}

}  // namespace opcua
