#pragma once

#include <deque>
#include <string>

#include "model/ChannelDescription.h"

// The ordered channels of a description, with the operations both description classes share.
// Not synchronised: the owner locks where it needs to. A deque: the channels are pushed one by one
// (thousands for a large source), and a vector would leave up to half its room unused and copy
// every description at each growth.
class ChannelList {
  public:
    void push(const ChannelDescription& channel) { m_channels.push_back(channel); }
    void clear() { m_channels.clear(); }
    int size() const { return static_cast<int>(m_channels.size()); }

    // A copy of channel idx; throws std::out_of_range outside the list.
    ChannelDescription at(int idx) const;
    // The first channel with this name, or -1.
    int indexOf(const std::string& name) const;
    // Channel index; an index outside the list is fatal for the process.
    ChannelDescription& ref(int index);
    // The trigger index to store: negative means none, an index past the list becomes 0.
    int acceptedTrigger(int requested) const;

    bool operator==(const ChannelList& other) const { return m_channels == other.m_channels; }

  private:
    std::deque<ChannelDescription> m_channels;
};
