#pragma once

namespace sampling {

// The source types of the settings; only OPC, FILEIMPORT and DUMMY lead to a source.
enum SamplingType {
    ETHERCAT = 0,
    MODBUS = 1,
    CLIENT = 2,
    SIEMENS_ADAPTER = 3,
    DUMMY = 4,
    ADAS = 5,
    E1608 = 6,
    OPC = 7,
    NOSAMPLING = 8,
    FILEIMPORT = 9,
    MONTRONIX = 10,
    GRPC = 11,
};

}  // namespace sampling
