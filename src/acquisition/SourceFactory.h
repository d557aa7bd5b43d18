#pragma once

#include <memory>

#include "acquisition/DataSource.h"
#include "acquisition/SamplingType.h"

// The source of a sampling type, or none for a type that has no source in this service.
std::unique_ptr<DataSource> createDataSource(sampling::SamplingType type,
                                             DataSamplingThread* owner);
