#include "acquisition/SourceFactory.h"

#include "acquisition/DummySource.h"
#include "acquisition/FileImportSource.h"

// The OPC UA source is not part of this build yet: OPC selects no source and is reported like
// an unknown type.
std::unique_ptr<DataSource> createDataSource(sampling::SamplingType type,
                                             DataSamplingThread* owner) {
    switch (type) {
        case sampling::FILEIMPORT:
            return std::make_unique<FileImportSource>(owner);
        case sampling::DUMMY:
            return std::make_unique<DummySource>(owner);
        default:
            return nullptr;
    }
}
