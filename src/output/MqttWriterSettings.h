#pragma once

#include <string>

class SettingsHelper;

// What the MQTT writer takes from the settings store.
struct MqttWriterSettings {
    std::string clientId = "ExampleClientPub";
    // "tcp://host:port" or "mqtt://host:port"; "ssl://host:port" or "mqtts://host:port" for TLS.
    std::string address = "tcp://127.0.0.1:1883";
    std::string topicPrefix = "vantrel";
    std::string userName;
    std::string password;
    bool allChannel = true;
    // Packets that cannot be published wait in a store: in memory, then on disk in a folder per
    // source below this one ("": the service's data directory). 0 MB keeps them in memory only.
    int storeMaxMegabytes = 1024;
    std::string storeDirectory;
    // TLS: the PEM file of the CAs that may sign the broker's certificate ("": the system's
    // trust store); the client certificate and its key (both or neither), the key's password.
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::string keyPassword;
    // Whether the broker's certificate chain and host name are checked.
    bool verifyServer = true;
    // 4: MQTT 3.1.1, 5: MQTT 5.
    int mqttVersion = 4;

    // Reads (and, where missing, stores) every key with the defaults above.
    static MqttWriterSettings read(SettingsHelper& settings);
};
