#include "acquisition/SourceFactory.h"

#include "acquisition/DummySource.h"
#include "acquisition/FileImportSource.h"
#include "acquisition/OPCUASource.h"

std::unique_ptr<DataSource> createDataSource(sampling::SamplingType type,
                                             DataSamplingThread* owner) {
    switch (type) {
        case sampling::OPC:
            return std::make_unique<OPCUASource>(owner);
        case sampling::FILEIMPORT:
            return std::make_unique<FileImportSource>(owner);
        case sampling::DUMMY:
            return std::make_unique<DummySource>(owner);
        default:
            return nullptr;
    }
}
