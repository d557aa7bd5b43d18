#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// One reading of all channels ("terminals") of one source at one instant, with its relative
// and absolute time. Each channel holds either a number or a text. A value type: it is copied
// into the ring buffer's preallocated slots, so copy assignment and the setters reuse the
// storage already there. No locking: a sample is never shared between threads, only copied.
// A channel costs nine bytes (its number and its kind); the texts take room only once a channel
// of the sample held a text, since packets hold thousands of samples of thousands of channels.
//
// Reading a channel outside 0..size()-1 is fatal: the process ends after the message
// "Array index <i> out of bound in DataSample[], exiting".
class DataSample {
  public:
    static constexpr int TYPE_NUMBER = 0;
    static constexpr int TYPE_STRING = 1;
    static constexpr int MAX_NUMBER_OF_TERMINALS = 100;

    // MAX_NUMBER_OF_TERMINALS numeric channels at 0.0, timestamps 0: what an empty ring
    // buffer hands out.
    static const DataSample EMPTY_SAMPLE;

    // No channels; used for preallocated slots that are overwritten before they are read.
    DataSample();
    // channelsNumber numeric channels at 0.0 with empty texts; a negative count gives an
    // empty sample.
    explicit DataSample(int channelsNumber);

    DataSample(const DataSample&) = default;
    DataSample(DataSample&&) = default;
    DataSample& operator=(const DataSample&) = default;
    DataSample& operator=(DataSample&&) = default;
    virtual ~DataSample() = default;

    int size() const { return NUMBER_OF_TERMINALS; }
    int getNumberOfTerminals() const { return NUMBER_OF_TERMINALS; }
    // Changes the channel count only. The storage keeps the length given at construction,
    // so n is clamped to 0..that length.
    void setNumberOfTerminals(int n);

    // Writers: the index must lie in 0..size()-1 (unchecked, the caller sizes the sample
    // from its channel description).
    void setValue(int idx, double d);
    void setValue(int idx, std::string_view str);
    void fill(double value);
    void fill(std::string_view value);

    // The number of a numeric channel; for a text channel its longest leading decimal number
    // ("12.5 bar" gives 12.5), or 1e-20 when the text does not begin with a number.
    double getDoubleValue(int i) const;
    // The text of a text channel; a number as printf "%f" renders it ("12.500000").
    std::string getStringValue(int i) const;
    // The text unchanged, or the number with the stream's own formatting.
    void writeStringValueinStream(int i, std::ostream& out) const;
    int getSensorTypeData(int idx) const;
    // The stored number of channel index (for a text channel 0.0); the kind is not changed.
    double& operator[](int index);

    void timeStamp(double t) { m_timeStamp = t; }
    double timeStamp() const { return m_timeStamp; }
    void setUnixTimeStamp(int64_t timeInMicros) { m_measuringTimeUTC = timeInMicros; }
    int64_t getUnixTimeStamp() const { return m_measuringTimeUTC; }
    // "2024-03-01T12:00:05.123456Z[Etc/UTC]". Throws std::out_of_range when the microsecond
    // count has fewer than six digits.
    std::string getUnixTimeStampAsString() const;

    // True when every numeric channel equals 0.0 (NaN does not) and every text channel is "".
    bool zeroSample() const;
    // The end-of-file marker of a replay: relative time exactly 0.0 and a zero sample.
    bool isEndFile() const;

    // The bytes the sample holds on the heap for its channels (texts beyond the string objects
    // not counted): what keeping a spare sample costs.
    std::size_t channelBytes() const {
        return m_sensor_Double_DataVec.capacity() * sizeof(double) +
               m_sensor_Type_DataVec.capacity() +
               m_sensor_String_DataVec.capacity() * sizeof(std::string);
    }

    void setDataSampleReadCount(uint16_t count) { m_readCountForTest = count; }
    uint16_t getDataSampleReadCount() const { return m_readCountForTest; }

    // The line last read by operator>>, "E" before any read.
    const std::string& getCsvLine() const { return csvLine; }

    // Every channel value followed by one blank, then a newline, to standard output.
    void print() const;
    // {"timeUTC": "<micros>", "sensedData": [{"terminal0": "<value>"}, ...]}, indented, every
    // value a string rendered as getStringValue() does.
    std::string toJson() const;

    // "<utc micros>;<relative time, fixed 4>;<channel>;...;" without a line end; numbers in
    // scientific notation with 4 decimals, texts unchanged. Leaves the stream in scientific
    // notation with precision 4.
    friend std::ostream& operator<<(std::ostream& out, const DataSample& sample);
    // Reads one line written by operator<< into an existing sample without changing its
    // channel count. A field that is not a number makes its channel a text; a missing field,
    // a non-numeric time or a number out of range throws std::out_of_range or
    // std::invalid_argument, possibly after part of the sample was updated.
    friend std::istream& operator>>(std::istream& in, DataSample& sample);

  private:
    // Writes the fatal-index message to standard output and ends the process.
    [[noreturn]] static void exitOnBadIndex(int index);
    void checkIndex(int index) const {
        if (index < 0 || index >= NUMBER_OF_TERMINALS) exitOnBadIndex(index);
    }

    int NUMBER_OF_TERMINALS = 0;
    double m_timeStamp = 0.0;
    int64_t m_measuringTimeUTC = 0;
    std::string csvLine = "E";
    std::vector<double> m_sensor_Double_DataVec;
    // Empty until the first text; then one entry per channel, "" for numeric ones.
    std::vector<std::string> m_sensor_String_DataVec;
    std::vector<uint8_t> m_sensor_Type_DataVec;
    uint16_t m_readCountForTest = 0;
};
