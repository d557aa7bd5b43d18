#include "model/DataDescription.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

DataDescription* DataDescription::getInstance() {
    static DataDescription* const instance = new DataDescription();
    return instance;
}

// Channel count, trigger and the channel keys in order.
std::string DataDescription::status() {
    boost::property_tree::ptree tree;
    tree.put("Number of channels", getNummberOfChannels());
    tree.put("Trigger channel", m_triggerChannel);
    boost::property_tree::ptree keys;
    for (int i = 0; i < getNummberOfChannels(); ++i) {
        boost::property_tree::ptree key;
        key.put("", getChannelAt(i).getChannelKey());
        keys.push_back({"", key});
    }
    tree.add_child("Channels", keys);
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, true);
    return out.str();
}
