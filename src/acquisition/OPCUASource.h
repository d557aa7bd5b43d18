#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/DataSource.h"
#include "acquisition/SourceEntryInfo.h"
#include "model/Services.h"
#include "opcua/DataValue.h"
#include "opcua/EndpointSelection.h"

namespace opcua {
class CertificateStore;
class Client;
class ReadList;
}  // namespace opcua

class RuntimeTests;
class VantrelMetaInformation;

// The services an OPC UA source works with; tests give their own.
struct OPCUAEnvironment {
    Services services;
    std::chrono::milliseconds requestTimeout{3000};
    // The application instance certificate and the trust lists; null: the service's store
    // below its pki folder, shared by every source.
    opcua::CertificateStore* certificates = nullptr;
};

// Reads a configured list of OPC UA variables from one server, all of them in one Read request
// per sampling cycle (split only by the server's MaxNodesPerRead).
//
// The address may carry credentials, "opc.tcp://user:password@host:4840"; the password is never
// logged or shown. A node path in the standard node id text form ("ns=3;i=1001",
// "ns=2;s=Machine.Speed", "i=2258") names that node; any other path is a string identifier in
// namespace 2. The source connects on its first read and, after a failed connect or a lost
// connection, again 3 s later; meanwhile every channel reads 1e-22. A node whose value is bad,
// empty or of a type without a number or text keeps its previous value and is named in message
// 603; the other channels are stored.
//
// Whether the server is connected shows in the status document ("Connection", with the reason
// of the last failed attempt), in the source's counters (for the metrics) and in the samples:
// a sample of 1e-22 placeholders is reported as such, so it is not counted as read. A failed
// connect is logged with the source, the address (password masked) and the reason, once a
// minute at most while the reason stays the same.
class OPCUASource : public DataSource {
  public:
    static constexpr int STATE_CONNECTION_UNINITIALIZED = 0;
    static constexpr int STATE_CONNECTION_UP = 1;
    static constexpr int STATE_CONNECTION_WAS_NOT_OK_WAIT = 2;
    // What every channel holds while the server is not connected.
    static constexpr double NOT_CONNECTED_VALUE = 1e-22;
    static constexpr int64_t RETRY_WAIT_MILLIS = 3000;
    // A failed connect with the same reason as the last one logged is logged again only after
    // this long.
    static constexpr int64_t REPEATED_FAILURE_LOG_MILLIS = 60000;

    explicit OPCUASource(DataSamplingThread* samplingThread);
    OPCUASource(int sourceIndex, RegistryCell<GenericDataDescription>* description,
                OPCUAEnvironment environment = {});
    ~OPCUASource() override;
    OPCUASource(const OPCUASource&) = delete;
    OPCUASource& operator=(const OPCUASource&) = delete;

    std::string name() override { return "OPCUASource::name"; }
    std::string status() override;

    // Parses the address, creates the client certificate and the client.
    void HWInit() override;
    void initialize() override;
    int read(DataSample&) override { return READ_RESULT_NO_NEW_DATA; }
    int read(char*) override { return READ_RESULT_NO_NEW_DATA; }
    // One sampling cycle; always new data (1e-22 in every channel while not connected).
    int read(DataSample& sample, int sourceIndex, GenericRingBuffer* sourceBuffer,
             RegistryCell<GenericDataDescription>* dataDescriptor) override;
    int read(int, GenericRingBuffer*, GenericRingBuffer*,
             RegistryCell<GenericDataDescription>*) override {
        return READ_RESULT_NO_NEW_DATA;
    }
    // Ends the client's background work and closes the session and the connection.
    void shutdown() override;
    int getModulesCount() override;
    int getTotalTerminalsCount() override { return static_cast<int>(m_SourceEntryVec.size()); }
    bool lastReadWasPlaceholder() const override { return m_placeholder; }
    // Each cycle's read goes out at its cycle and is taken at the next one (the next read()
    // returns READ_RESULT_PREVIOUS_CYCLE; the first one READ_RESULT_NO_NEW_DATA).
    void setDeferredReads(bool deferred) override;

    int state() const { return m_stateOfInitialization.load(); }
    const std::vector<SourceEntryInfo>& entries() const { return m_SourceEntryVec; }
    const std::string& addressPort() const { return m_addressPort; }
    const std::optional<std::string>& userName() const { return m_username; }
    std::size_t passwordLength() const { return m_password ? m_password->size() : 0; }
    // Service requests of the current connection (0 before the first).
    uint64_t requestsSent() const;
    // Connection attempts that failed since the last successful one.
    uint64_t failedAttempts() const { return m_failedAttempts.load(); }

  private:
    OPCUASource(DataSamplingThread* owner, int sourceIndex,
                RegistryCell<GenericDataDescription>* description, OPCUAEnvironment environment);

    void getSourceEntryInfo(const std::string& text);
    void inflateOpcNodes();
    void parseUrl(const std::string& url);
    void connectToServer();
    // Back to connecting once the pause after a failure is over.
    void waitForRetry();
    // Logs a failed connect, unless the same reason was logged less than a minute ago.
    void reportConnectFailure(const std::string& reason);
    // Fills the sample with the placeholder of a source that is not connected.
    void fillPlaceholder(DataSample& sample);
    int readDeferred(DataSample& sample);
    // Clears what a good connection clears; false (and disconnected) for a source without nodes.
    bool prepareRead();
    // Read: the values now. Start: the request goes out (false: it needs several requests, read
    // instead). Finish: the started request's values. A failure is logged and disconnects; false.
    enum class Fetch { Read, Start, Finish };
    bool fetchValues(std::vector<opcua::DataValue>& values, Fetch fetch);
    // Puts the read values into the sample's channels and notes the channels they leave out.
    void takeValues(const std::vector<opcua::DataValue>& values, DataSample& sample);
    void disconnectAndWait(const char* reason);
    // Keeps the state and tells the counters whether the server is connected.
    void setState(int state);
    void setConnectionError(const std::string& reason);
    void noteChannel(std::size_t index, bool affected, const std::string& why);
    // The endpoint the settings ask for; an invalid setting is logged, raised and kept in
    // m_securityError.
    opcua::EndpointRequirement securityRequirement();
    // Refuses (throws) a server certificate the store does not accept, raising the message.
    void checkServerCertificate(opcua::CertificateStore& store,
                                const opcua::EndpointDescription& endpoint);
    int64_t nowMillis() const;
    void raise(int code, const std::string& text, int severity);

    std::atomic<int> m_stateOfInitialization{STATE_CONNECTION_UNINITIALIZED};
    const int m_sourceIndex;
    RuntimeTests* const m_diagnosis;
    VantrelMetaInformation* const m_registry;
    const std::function<int64_t()> m_clock;
    const std::chrono::milliseconds m_requestTimeout;
    opcua::CertificateStore* const m_certificates;
    // Why the source's security settings cannot be used; empty when they can.
    std::string m_securityError;
    std::string m_source;
    std::string m_OpcAdress;
    std::string m_displayAddress;  // the address with its password masked
    RegistryCell<GenericDataDescription>* const m_ptrToPtrDataDescription;
    std::unique_ptr<opcua::Client> m_client;
    int64_t m_lastConnectionTryMS = 0;  // steady clock
    std::optional<std::string> m_username;
    std::optional<std::string> m_password;
    std::string m_addressPort;
    std::vector<SourceEntryInfo> m_SourceEntryVec;

    // Per channel: the node index in the read list, or -1 for a path that is no node id.
    std::vector<int> m_readIndex;
    std::unique_ptr<opcua::ReadList> m_readList;
    // Channels that were affected at the last read, so that a change is logged once.
    std::vector<bool> m_affected;

    // The last read filled the sample with placeholders.
    bool m_placeholder = false;
    // With deferred reads: what the previous cycle left for this one.
    enum class Cycle { None, Started, Values, Placeholder };
    bool m_deferredReads = false;
    Cycle m_previousCycle = Cycle::None;
    std::vector<opcua::DataValue> m_previousValues;
    std::atomic<uint64_t> m_failedAttempts{0};
    // Why the last connect failed or the connection was lost; empty while connected. Read by
    // status requests.
    mutable std::mutex m_connectionErrorMutex;
    std::string m_connectionError;
    // The failure logged last, when, and the failures with the same reason not logged since.
    std::string m_loggedFailure;
    int64_t m_loggedFailureMS = 0;
    uint64_t m_unloggedFailures = 0;
};
