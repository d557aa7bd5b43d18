#pragma once

namespace processing {

// The kinds of output a processing thread can feed; the service creates MQTT ones only.
enum ProcessingType {
    SERVER = 0,
    CSV = 1,
    MQTT = 2,
    GRPC = 3,
    GRPC_SINGLETON = 4,
    MQTT_NODERED = 5
};

}  // namespace processing
