#pragma once

#include <string>

class SettingsHelper;

// What the MQTT writer takes from the settings store.
struct MqttWriterSettings {
    std::string clientId = "ExampleClientPub";
    std::string address = "tcp://127.0.0.1:1883";
    std::string topicPrefix = "vantrel";
    std::string userName;
    std::string password;
    bool allChannel = true;
    // Packets that cannot be published wait in a store: in memory, then on disk in a folder per
    // source below this one ("": the service's data directory). 0 MB keeps them in memory only.
    int storeMaxMegabytes = 1024;
    std::string storeDirectory;

    // Reads (and, where missing, stores) every key with the defaults above.
    static MqttWriterSettings read(SettingsHelper& settings);
};
