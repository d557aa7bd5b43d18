#include "status/StatusEngineRest.h"

#include <boost/property_tree/ptree.hpp>
#include <exception>
#include <utility>

#include "frame/LoggerUtils.h"
#include "frame/StatusProvider.h"
#include "model/VantrelMetaInformation.h"
#include "status/StatusDocument.h"

namespace {

std::mutex& instanceMutex() {
    static std::mutex m_staticMutexForSingletonInstance;
    return m_staticMutexForSingletonInstance;
}

}  // namespace

StatusEngineRest* StatusEngineRest::m_innerInstance = nullptr;

StatusEngineRest* StatusEngineRest::getInstance() {
    std::lock_guard<std::mutex> lock(instanceMutex());
    if (m_innerInstance == nullptr) {
        m_innerInstance = new StatusEngineRest();
    }
    return m_innerInstance;
}

void StatusEngineRest::releasInstance() {
    StatusEngineRest* engine = nullptr;
    {
        std::lock_guard<std::mutex> lock(instanceMutex());
        engine = std::exchange(m_innerInstance, nullptr);
    }
    delete engine;
}

StatusEngineRest::StatusEngineRest(VantrelMetaInformation* registry)
    : m_registry(registry != nullptr ? registry : VantrelMetaInformation::getInstance()),
      m_samplesPerSecVec(static_cast<size_t>(m_registry->getSourceCount())) {
    serviceLogger()->info("StatusEngineRest is initialized");
}

void StatusEngineRest::registerStatusProvider(StatusProvider* provider) {
    std::lock_guard<std::mutex> lock(statusProviderMutex);
    perStatusProviders.push_back(provider);
    serviceLogger()->info("Adding new permanent StatusProvider for restful service status engine.");
}

void StatusEngineRest::registerStatusProviderOnce(StatusProvider* provider) {
    std::lock_guard<std::mutex> lock(statusProviderMutex);
    perStatusProviders.push_back(provider);
    serviceLogger()->info(
        "Adding new permanent StatusProvider once for restful service status engine.");
}

bool StatusEngineRest::unRegisterStatusProvider(StatusProvider* provider) {
    if (provider == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(statusProviderMutex);
    if (std::erase(perStatusProviders, provider) == 0) {
        serviceLogger()->info("Status provider with name: {} does not exist.\n", provider->name());
        return false;
    }
    return true;
}

void StatusEngineRest::run() { serviceLogger()->info("Rest service up and running"); }

std::string StatusEngineRest::getStatusByName(std::string name) {
    std::lock_guard<std::mutex> lock(statusProviderMutex);
    for (StatusProvider* provider : perStatusProviders) {
        if (provider != nullptr && provider->name() == name) {
            return provider->status();
        }
    }
    return "";
}

std::string StatusEngineRest::getAllStatus() {
    StatusDocument document;
    std::lock_guard<std::mutex> lock(statusProviderMutex);
    for (StatusProvider* provider : perStatusProviders) {
        if (provider == nullptr) {
            continue;
        }
        const std::string providerName = provider->name();
        boost::property_tree::ptree subtree;
        if (!StatusDocument::readStatus(provider->status(), subtree)) {
            serviceLogger()->error("The status source{} must have a valid status json.",
                                   providerName);
        }
        try {
            document.attach(providerName, subtree);
        } catch (const std::exception&) {
            serviceLogger()->error(
                "The status source '{}' could not be added to the all status json.", providerName);
        }
    }
    return document.text();
}

std::string StatusEngineRest::getSourceStatus() {
    StatusDocument document;
    for (int i = 0; i < m_registry->getSourceCount(); ++i) {
        document.add("Source::" + std::to_string(i),
                     getStatusByName(sourceProviderName(m_registry->getSource(i))));
    }
    return document.text();
}

std::string StatusEngineRest::getSamplingStatus() {
    return perSourceDocument("DataSamplingThread::",
                             &VantrelMetaInformation::samplingThreadStatusName);
}

// The registry has no slots for ring buffers and processing threads of an RPC output (nothing
// in the service creates them), so the "RingBuffergRPC:i" and "ProcessingThreadgRPC:i" members
// are left out of these two documents.
std::string StatusEngineRest::getBufferStatus() {
    return perSourceDocument("RingBufferMQTT:", &VantrelMetaInformation::bufferMQTTStatusName);
}

std::string StatusEngineRest::getProcessingStatus() {
    return perSourceDocument("ProcessingThreadMQTT:",
                             &VantrelMetaInformation::processingThreadMQTTStatusName);
}

std::string StatusEngineRest::perSourceDocument(const std::string& keyPrefix, SlotReader slot) {
    StatusDocument document;
    for (int i = 0; i < m_registry->getSourceCount(); ++i) {
        const std::string key = keyPrefix + std::to_string(i);
        // The name is read under the registry's lock; the status comes from the providers
        // registered here, which are unregistered before their objects go.
        const std::string name = (m_registry->*slot)(i);
        if (name.empty()) {
            document.attach(key, boost::property_tree::ptree());
        } else {
            document.add(key, getStatusByName(name));
        }
    }
    return document.text();
}

void StatusEngineRest::putNewSamplePerSec(std::string nSample, int index) {
    if (index < 0 || static_cast<size_t>(index) >= m_samplesPerSecVec.size()) {
        return;
    }
    SourceSamples& samples = m_samplesPerSecVec[static_cast<size_t>(index)];
    std::lock_guard<std::mutex> lock(samples.mutex);
    if (samples.texts.size() > MAX_SAMPLE_TEXTS) {
        samples.texts.clear();
    }
    samples.texts.push_back(std::move(nSample));
}

std::string StatusEngineRest::getSamplesPerSecAsJson() {
    StatusDocument document;
    for (size_t i = 0; i < m_samplesPerSecVec.size(); ++i) {
        try {
            SourceSamples& samples = m_samplesPerSecVec[i];
            boost::property_tree::ptree subtree;
            {
                std::lock_guard<std::mutex> lock(samples.mutex);
                for (size_t k = 0; k < samples.texts.size(); ++k) {
                    subtree.push_back({"sample" + std::to_string(k),
                                       boost::property_tree::ptree(samples.texts[k])});
                }
            }
            document.attach("Sample for source" + std::to_string(i), subtree);
        } catch (const std::exception&) {
            serviceLogger()->error(
                "StatusEngineRest::getSamplesPerSecAsJson: Error getting samples.");
            break;
        }
    }
    return document.text();
}
