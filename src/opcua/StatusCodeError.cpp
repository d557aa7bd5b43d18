#include "opcua/StatusCodeError.h"

#include "opcua/StatusCodes.h"

namespace opcua {

StatusCodeError::StatusCodeError(uint32_t code, const std::string& context)
    : std::runtime_error(context + ": " + status::name(code)), m_code(code) {}

void throwForStatus(uint32_t code, const std::string& context) {
    if (status::meansConnectionLost(code)) throw DisconnectError(code, context);
    throw StatusCodeError(code, context);
}

}  // namespace opcua
