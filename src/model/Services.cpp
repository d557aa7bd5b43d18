/*
 * Resolves each empty service to its process-wide instance, looking up only the one asked for.
 * resolved() copies the services and calls all three lookups, so it creates the process-wide
 * shutdown engine when none was given. The clock function is copied unchanged.
 */
#include "model/Services.h"

#include "diagnosis/RuntimeTests.h"
#include "frame/ShutdownEngine.h"
#include "model/VantrelMetaInformation.h"

VantrelMetaInformation* Services::registryOrProcess() const {
    return registry != nullptr ? registry : VantrelMetaInformation::getInstance();
}

RuntimeTests* Services::diagnosisOrProcess() const {
    return diagnosis != nullptr ? diagnosis : RuntimeTests::instance();
}

ShutdownEngine* Services::shutdownOrProcess() const {
    return shutdown != nullptr ? shutdown : ShutdownEngine::instance();
}

Services Services::resolved() const {
    Services services = *this;
    services.registry = registryOrProcess();
    services.diagnosis = diagnosisOrProcess();
    services.shutdown = shutdownOrProcess();
    return services;
}
