#pragma once

#include <cstddef>
#include <string_view>

#include "opcua/BinaryWriter.h"

namespace opcua {

// The footer of an encrypted chunk (OPC UA Part 6, 6.7.2.5): PaddingSize (one byte), Padding
// (PaddingSize bytes, each equal to PaddingSize), ExtraPaddingSize (one byte, only when the key
// that encrypts the chunk has more than 2048 bits: the high byte of a 16-bit padding count, whose
// low byte is PaddingSize), then the signature. The padding makes everything from the sequence
// header to the end of the signature a whole number of plaintext blocks. Chunks that are only
// signed have no padding.
struct ChunkPadding {
    std::size_t plainTextBlockSize = 0;
    std::size_t signatureSize = 0;
    bool extraPaddingByte = false;  // the encrypting key has more than 2048 bits

    // The bytes PaddingSize and ExtraPaddingSize take.
    std::size_t sizeBytes() const { return extraPaddingByte ? 2 : 1; }

    // The padding count for sequence header and body of bytesToWrite bytes: the least that makes
    // bytesToWrite + sizeBytes() + count + signatureSize a multiple of the block size.
    std::size_t countFor(std::size_t bytesToWrite) const;

    // The most body bytes a chunk of at most maxChunkSize bytes carries after headerSize bytes
    // of message and security header when every cipherTextBlockSize bytes on the wire carry
    // plainTextBlockSize bytes (OPC UA Part 6, 6.7.2.5, MaxBodySize); 0 when none fit.
    std::size_t maxBodySize(std::size_t maxChunkSize, std::size_t headerSize,
                            std::size_t cipherTextBlockSize) const;

    // Appends PaddingSize, count padding bytes and (if used) ExtraPaddingSize.
    void write(BinaryWriter& writer, std::size_t count) const;

    // The length of the padding footer (size bytes and padding) at the end of plain, which runs
    // from the sequence header to the end of the padding (the signature already cut off).
    // Throws StatusCodeError BadSecurityChecksFailed unless it is well formed and leaves the
    // sequence header whole.
    std::size_t check(std::string_view plain) const;
};

}  // namespace opcua
