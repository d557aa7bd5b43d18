#include "model/ChannelList.h"

#include "frame/LoggerUtils.h"
#include "frame/ProcessExit.h"

ChannelDescription ChannelList::at(int idx) const {
    if (idx < 0) {
        throw std::out_of_range("channel index " + std::to_string(idx));
    }
    return m_channels.at(static_cast<size_t>(idx));
}

int ChannelList::indexOf(const std::string& name) const {
    for (size_t i = 0; i < m_channels.size(); ++i) {
        if (m_channels[i].getChannelName() == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

ChannelDescription& ChannelList::ref(int index) {
    if (index < 0 || index >= size()) {
        serviceLogger()->error("Array index {} out of bound in DataDescription[], exiting", index);
        exitOnFatalError();
    }
    return m_channels[static_cast<size_t>(index)];
}

int ChannelList::acceptedTrigger(int requested) const {
    if (requested < size()) {
        return requested;
    }
    serviceLogger()->info("Illegal index {} of signal when setting trigger", requested);
    return 0;
}
