#pragma once

// Base numbers of every self-diagnosis message the service raises. Components that exist once
// per source or per processing thread add index × RuntimeTests::ERROR_CODE_MULTIPLIER (see
// RuntimeTests::codeFor); the others raise the base number itself. Raise and clear by these
// names, never by bare numbers: the numbers reach the API, the database and the user.
//
// diagnosis::text holds the texts that have no variable part, under the same names.
namespace diagnosis {

// --- MQTT writer, per processing thread ---
// The MQTT client could not be created (usually a wrong broker address).
constexpr int MQTT_CLIENT_CREATE_FAILED = 101;
// Connecting to the broker with the connect options failed (usually a wrong login).
constexpr int MQTT_CONNECT_FAILED = 102;
// The client reported the loss of its broker connection.
constexpr int MQTT_CONNECTION_LOST = 103;
// Sending the pending samples to the broker threw.
constexpr int MQTT_SEND_FAILED = 104;
// More than ten packets of unsent samples piled up and were dropped.
constexpr int MQTT_DATA_LOSS = 105;
// The publish time lags more than 10 s behind the source.
constexpr int MQTT_TIME_DIFFERENCE_GROWING = 106;
// The sample read counter did not follow the previous one.
constexpr int MQTT_READ_COUNT_INCORRECT = 107;
// A publish through the message builder timed out or found no broker connection.
constexpr int MQTT_PUBLISH_TIMEOUT = 108;
// A publish through the message builder threw.
constexpr int MQTT_PUBLISH_FAILED = 109;
// The all-channel publish timed out.
constexpr int MQTT_ALL_CHANNEL_PUBLISH_TIMEOUT = 110;
// The all-channel publish reported a failed delivery or threw.
constexpr int MQTT_ALL_CHANNEL_PUBLISH_FAILED = 111;
// Resetting the client callbacks while finishing threw.
constexpr int MQTT_HANDLER_RESET_FAILED = 112;
// A full packet is waiting while the client is not connected.
constexpr int MQTT_NOT_CONNECTED_PACKET_WAITING = 113;
// Creating the MQTT topics threw.
constexpr int MQTT_TOPIC_CREATE_FAILED = 114;
// The packet store cannot be used as configured (its folder cannot be opened or written, or a
// packet is larger than its bound): packets wait in memory only (warning).
constexpr int MQTT_STORE_DEGRADED = 115;

// --- Processing thread, per processing thread ---
// The processing thread was initialised with a type other than MQTT.
constexpr int PROCESSING_TYPE_INCORRECT = 201;
// The ring buffer has stayed empty for more than 5 seconds.
constexpr int RING_BUFFER_EMPTY = 203;

// --- Sampling thread ---
// No source exists for the configured sampling type (per source; one clear without index).
constexpr int SAMPLING_TYPE_INCORRECT = 301;
// Real-time elevation to SCHED_FIFO was refused with EPERM (per source, warning).
constexpr int SCHED_FIFO_PERMISSION_DENIED = 302;
// Real-time elevation to SCHED_FIFO failed with another error (per source, warning).
constexpr int SCHED_FIFO_ELEVATION_FAILED = 303;
// A read from the source failed (no index).
constexpr int SOURCE_READ_FAILED = 304;

// --- Ring buffer, per source ---
// A write found the ring buffer full; samples are lost.
constexpr int RING_BUFFER_FULL = 403;

// --- OPC UA source, per source ---
// Connecting to the OPC UA server threw.
constexpr int OPC_CONNECT_FAILED = 601;
// The OPC UA server address could not be parsed.
constexpr int OPC_URL_PARSE_FAILED = 602;
// A read returned values of an unsupported type (warning, raised through notifyMultipleIssues).
constexpr int OPC_UNSUPPORTED_DATA_TYPE = 603;
// The node list could not be interpreted.
constexpr int OPC_NODE_LIST_INVALID = 604;
// The node list is not valid JSON.
constexpr int OPC_NODE_LIST_NOT_JSON = 605;
// Connected, but the node list is empty, so nothing is read.
constexpr int OPC_NO_NODES_TO_READ = 606;
// The server's certificate was refused: not trusted, expired, of another application or not the
// pinned one.
constexpr int OPC_SERVER_CERTIFICATE_REFUSED = 607;
// securityMode or securityPolicy of the source name nothing this client speaks.
constexpr int OPC_SECURITY_SETTINGS_INVALID = 608;

// --- File import source, no index ---
// The next import file cannot be opened or is empty.
constexpr int FILE_IMPORT_FILE_UNREADABLE = 701;
// Converting a line of the file into a sample threw.
constexpr int FILE_IMPORT_LINE_CONVERSION_FAILED = 703;
// The process start time could not be taken from the file name.
constexpr int FILE_IMPORT_PROCESS_START_INVALID = 704;
// A line's time offset did not convert.
constexpr int FILE_IMPORT_TIME_OFFSET_INVALID = 705;
// The import folder holds no files.
constexpr int FILE_IMPORT_NO_FILES = 706;
// Writing the end-of-file samples threw.
constexpr int FILE_IMPORT_EOF_WRITE_FAILED = 707;
// The header of the first file could not be read.
constexpr int FILE_IMPORT_HEADER_READ_FAILED = 708;
// A file's header differs from the first file's, or comparing them threw.
constexpr int FILE_IMPORT_HEADER_CHANGED = 709;

// --- Runtime checks, no index ---
// The system clock is not synchronised by an active NTP service.
constexpr int SYSTEM_TIME_NOT_SYNCHRONIZED = 1001;
// The memory in use is above the configured threshold.
constexpr int MEMORY_THRESHOLD_EXCEEDED = 1002;
// The processor load is above the configured threshold.
constexpr int CPU_THRESHOLD_EXCEEDED = 1003;

// --- Process registry, per source ---
// The source is marked not connected.
constexpr int SOURCE_NOT_CONNECTED = 1401;

// --- Status monitor, no index ---
// Reading the self-diagnosis document failed.
constexpr int STATUS_MONITOR_DIAGNOSIS_READ_FAILED = 1501;
// A cycle of the status monitoring loop threw.
constexpr int STATUS_MONITOR_LOOP_FAILED = 1502;

// --- PostgreSQL backend, no index ---
// Connecting to the PostgreSQL server failed.
constexpr int POSTGRES_CONNECT_FAILED = 1601;
// A statement failed or there is no connection.
constexpr int POSTGRES_QUERY_FAILED = 1602;
// Creating a table was refused.
constexpr int POSTGRES_CREATE_TABLE_FAILED = 1603;
// An insert was refused.
constexpr int POSTGRES_INSERT_FAILED = 1604;

// --- Retention cleaner, no index ---
// There is no database object, or a cleaning cycle threw.
constexpr int RETENTION_CLEANUP_FAILED = 1701;

// Texts for the user that have no variable part. Raisers with a variable part build their
// text where they raise it.
namespace text {

constexpr const char* MQTT_CLIENT_CREATE_FAILED =
    "Asynchronous MQTT Sink : Unable to create MQTT client.(Probable Cause: Incorrect MQTT "
    "Address)";
constexpr const char* MQTT_CONNECT_FAILED =
    "Asynchronous MQTT client is unable to connect MQTT broker.(Probable Cause: Incorrect login)";
constexpr const char* MQTT_SEND_FAILED =
    "Asynchronous MQTT client is unable to publish data to MQTT broker.(Probable Cause: MQTT "
    "client disconnected from broker)";
constexpr const char* MQTT_DATA_LOSS =
    "Data loss occurs inside Asynchronous MQTT sink.(Probable Cause: MQTT client has been "
    "disconnected from the broker and reconnection is not a success.)";
constexpr const char* MQTT_TIME_DIFFERENCE_GROWING =
    "Growing time difference to physical data source.(Probable Cause: Packet size too high. "
    "Please ignore if FILEIMPORT is being run.)";
constexpr const char* MQTT_ALL_CHANNEL_PUBLISH_TIMEOUT =
    "Publish failed for processing thread for all channel after timeout";
constexpr const char* MQTT_ALL_CHANNEL_PUBLISH_FAILED =
    "Publish failed for processing thread for all channel";
constexpr const char* MQTT_HANDLER_RESET_FAILED =
    "Failed to reset handlers to nullptr for Asynchronous MQTT sink during disconnect "
    "operation.";
constexpr const char* MQTT_NOT_CONNECTED_PACKET_WAITING =
    "Asynchronous MQTT client is unable to connect to MQTT broker.(Probable Cause: MQTT client "
    "disconnected from broker)";
constexpr const char* PROCESSING_TYPE_INCORRECT =
    "Incorrect Processing type.(Probable Cause: Incorrect ProcessingThreadType. Processing type "
    "must be MQTT, GRPC or MQTT_NODERED)";
constexpr const char* SCHED_FIFO_ELEVATION_FAILED =
    "DataSamplingThread could not elevate to SCHED_FIFO.(Probable Cause:The calling thread does "
    "not have appropriate privileges)";
constexpr const char* SOURCE_READ_FAILED =
    "Error reading data from source.(Probable cause:Incorrect state of source)";
constexpr const char* OPC_CONNECT_FAILED =
    "Unable to connect with OPC server.(Probable cause:Check OpcAdress of OPC source in "
    "settings.json)";
constexpr const char* OPC_URL_PARSE_FAILED =
    "Unable to parse the input URL. Probable Cause: Check the input URL";
// Followed directly by the affected channels, joined by ", ".
constexpr const char* OPC_UNSUPPORTED_DATA_TYPE =
    "Disconnecting with OPC server.(Probable Cause : Data type not supported). Affected channels "
    "are : ";
constexpr const char* OPC_NO_NODES_TO_READ =
    "Disconnecting with OPC server.(Probable Cause : Data type not supported)";
constexpr const char* OPC_SERVER_CERTIFICATE_REFUSED =
    "The certificate of the OPC server is refused.(Probable cause: the server's certificate is "
    "not trusted yet; trust it on the Certificates page or move it from rejected/certs to "
    "trusted/certs)";
constexpr const char* OPC_SECURITY_SETTINGS_INVALID =
    "The security settings of the OPC source are invalid.(Probable cause: check securityMode and "
    "securityPolicy of the source in settings.json)";
constexpr const char* FILE_IMPORT_NO_FILES =
    "No files in the directory. Add files inside helper/FileImport folder.";
constexpr const char* FILE_IMPORT_HEADER_READ_FAILED =
    "Error while reading header. Unable to get data";
constexpr const char* FILE_IMPORT_HEADER_COMPARISON_FAILED = "Error while comparing header";
constexpr const char* SYSTEM_TIME_NOT_SYNCHRONIZED =
    "System time is not in sync.(Probable Cause: Check if NTP server is configured and set up)";
constexpr const char* POSTGRES_NOT_CONNECTED =
    "Cannot execute query as connection is not established.";
constexpr const char* POSTGRES_INSERT_NOT_CONNECTED =
    "Cannot insert values: not connected to database.";
constexpr const char* RETENTION_DATABASE_MISSING = "Database object is null, cannot execute query.";

}  // namespace text
}  // namespace diagnosis
