#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace opcua {

// A failed service, operation or decoding step, carrying the OPC UA status code.
class StatusCodeError : public std::runtime_error {
  public:
    StatusCodeError(uint32_t code, const std::string& context);

    uint32_t code() const { return m_code; }

  private:
    uint32_t m_code;
};

// The connection (socket, secure channel or session) is gone: the caller has to connect again.
// Raised for a closed or reset socket, a request timeout, a transport error message, a broken
// message stream and the service results that mean the same (BadSessionIdInvalid and the like).
class DisconnectError : public StatusCodeError {
  public:
    using StatusCodeError::StatusCodeError;
};

// Throws DisconnectError for a code that means a lost connection, StatusCodeError otherwise.
[[noreturn]] void throwForStatus(uint32_t code, const std::string& context);

}  // namespace opcua
