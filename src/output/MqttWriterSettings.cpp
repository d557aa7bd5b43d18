/*
 * Reads the MQTT writer's keys from the settings store below one common prefix; each falls back to
 * the member's initializer in a default-built instance.
 */
#include "output/MqttWriterSettings.h"

#include "settings/SettingsHelper.h"

MqttWriterSettings MqttWriterSettings::read(SettingsHelper& settings) {
    const MqttWriterSettings defaults;
    // Key names differ from member names in places (mqttClientID, mqttTopic, mqttPasswort). If a
    // key string is renamed, values already stored under the old key are no longer read and the
    // default applies instead.
    const std::string prefix = "processing.sinks.mqttWriter.";
    MqttWriterSettings s;
    s.clientId = settings.getString(prefix + "mqttClientID", defaults.clientId);
    s.address = settings.getString(prefix + "mqttAddress", defaults.address);
    s.topicPrefix = settings.getString(prefix + "mqttTopic", defaults.topicPrefix);
    s.userName = settings.getString(prefix + "mqttUserName", defaults.userName);
    s.password = settings.getString(prefix + "mqttPasswort", defaults.password);
    s.allChannel = settings.getBool(prefix + "allChannel", defaults.allChannel);
    // No range check here: a value of 0 or less is passed on and means memory-only storage.
    s.storeMaxMegabytes = settings.getInt(prefix + "storeMaxMegabytes", defaults.storeMaxMegabytes);
    s.storeDirectory = settings.getString(prefix + "storeDirectory", defaults.storeDirectory);
    s.caFile = settings.getString(prefix + "mqttCaFile", defaults.caFile);
    s.certFile = settings.getString(prefix + "mqttCertFile", defaults.certFile);
    s.keyFile = settings.getString(prefix + "mqttKeyFile", defaults.keyFile);
    s.keyPassword = settings.getString(prefix + "mqttKeyPassword", defaults.keyPassword);
    s.verifyServer = settings.getBool(prefix + "mqttVerifyServer", defaults.verifyServer);
    s.mqttVersion = settings.getInt(prefix + "mqttVersion", defaults.mqttVersion);
    return s;
}
