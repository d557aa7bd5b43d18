/*
 * Holds one source's channel list together with the sampling rate, type and axis flag read once
 * from the registry at construction, and fills the list from a measurement file's header block.
 * Every channel access takes the channel mutex, so the thread filling the list and readers on
 * other threads each see the list whole. The trigger channel is an atomic that is written only
 * under that mutex, through the channel list's acceptance check. Reading with operator>> parses
 * the eight header rows and appends one channel per column to any channels already held.
 */
#include "model/GenericDataDescription.h"

#include "frame/LoggerUtils.h"
#include "model/VantrelMetaInformation.h"

GenericDataDescription::GenericDataDescription(int index, VantrelMetaInformation* registry)
    : m_index(index) {
    // An explicit registry is used in place of the process-wide one; the four values below are
    // read once here and never refreshed.
    VantrelMetaInformation* sources =
        registry != nullptr ? registry : VantrelMetaInformation::getInstance();
    m_samplingRate = sources->getSourceSamplingRate(index);
    m_samplingType = sources->getSourceType(index);
    m_isAxisNeededInChannel = sources->getAddAxisToChannelValue(index);
    // The period follows from the rate: a rate of 100 gives 1000 / 100 = 10 ms, a rate of 250
    // gives 4 ms.
    m_samplingPeriodIn_ms = 1000.0f / static_cast<float>(m_samplingRate);
    serviceLogger()->info("GenericDataDescription object created");
}

GenericDataDescription::~GenericDataDescription() {
    serviceLogger()->info("GenericDataDescription::~GenericDataDescription()");
}

void GenericDataDescription::pushChannel(const ChannelDescription& channel) {
    std::lock_guard<std::mutex> lock(m_mutexForChannels);
    m_Channels_Description.push(channel);
}

void GenericDataDescription::clearChannels() {
    std::lock_guard<std::mutex> lock(m_mutexForChannels);
    m_Channels_Description.clear();
}

int GenericDataDescription::getNumberOfChannels() {
    std::lock_guard<std::mutex> lock(m_mutexForChannels);
    return m_Channels_Description.size();
}

ChannelDescription GenericDataDescription::getChannelAt(int idx) {
    std::lock_guard<std::mutex> lock(m_mutexForChannels);
    return m_Channels_Description.at(idx);
}

int GenericDataDescription::getChannelIndex(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutexForChannels);
    return m_Channels_Description.indexOf(name);
}

ChannelDescription& GenericDataDescription::operator[](int index) {
    std::lock_guard<std::mutex> lock(m_mutexForChannels);
    return m_Channels_Description.ref(index);
}

void GenericDataDescription::triggerChannel(int triggerChannel) {
    std::lock_guard<std::mutex> lock(m_mutexForChannels);
    // Whatever the channel list's acceptance check returns is stored, and the getter then reads it
    // without the lock.
    m_triggerChannel.store(m_Channels_Description.acceptedTrigger(triggerChannel));
}

bool GenericDataDescription::operator==(GenericDataDescription& other) {
    // Comparing an object with itself must return before locking, because scoped_lock on the same
    // mutex twice would lock it twice.
    if (this == &other) {
        return true;
    }
    // scoped_lock takes both mutexes with deadlock avoidance, so a == b and b == a running at once
    // on two threads cannot block each other.
    std::scoped_lock lock(m_mutexForChannels, other.m_mutexForChannels);
    return m_Channels_Description == other.m_Channels_Description;
}

headerblock::Rows GenericDataDescription::parseCSV(std::istream& in) {
    headerblock::Rows rows;
    // A throwing read is logged and swallowed: the rows filled before the failure are returned,
    // and the later rows stay empty.
    try {
        headerblock::readRows(in, rows);
    } catch (const std::exception&) {
        serviceLogger()->error(
            "Error : Error during parsing of input in GenericDataDescription class. Check if "
            "format of input csv has changed.");
    }
    return rows;
}

std::istream& operator>>(std::istream& in, GenericDataDescription& description) {
    const headerblock::Rows rows = description.parseCSV(in);
    // The axis flag from construction decides whether each key gets the axis prefix.
    for (const auto& channel :
         headerblock::channelsFromRows(rows, description.m_isAxisNeededInChannel)) {
        description.pushChannel(channel);
    }
    return in;
}
