/*
 * Tests the packet store that queues outgoing MQTT packets for one source. A set number of packets
 * stay in memory, and older ones go to segment files in the folder; a cursor file marks the read
 * position, and a lock file keeps the folder to one store. Each test pushes numbered packets,
 * takes them back with front and popFront, and checks the order, the counters and the loss
 * reports. The packet number is recovered from the first message, so any reordering or mixing
 * shows. Damage is simulated by editing the files between two lifetimes of the store on the same
 * folder.
 */
#include "output/PacketStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/EarlierStoreRecord.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// The number goes into the first timestamp and into both messages, so drain can check that all
// three belong to the same packet; payloadBytes pads the first message to set the packet's size.
StoredPacket packet(int number, size_t payloadBytes = 100) {
    StoredPacket p;
    p.samples = 5;
    p.firstTimestamp = 1709294405000000 + number;
    p.messages.emplace_back("vantrel/Line1/dc/all",
                            std::to_string(number) + ":" + std::string(payloadBytes, 'x'));
    p.messages.emplace_back("vantrel/Line1/dc/Ch01", "second " + std::to_string(number));
    return p;
}

int numberOf(const StoredPacket& p) {
    // Reads the digits before the colon of the first message, which is the number packet() put
    // there.
    return std::stoi(p.messages.at(0).second.substr(0, p.messages[0].second.find(':')));
}

// Takes everything out, in order.
std::vector<int> drain(PacketStore& store) {
    std::vector<int> numbers;
    StoreLoss damaged;
    // front returns an empty pointer once the store is empty, which ends the loop; damage found
    // while reading is collected here but not checked.
    while (auto p = store.front(damaged)) {
        numbers.push_back(numberOf(*p));
        EXPECT_EQ(p->firstTimestamp, 1709294405000000 + numbers.back());
        EXPECT_EQ(p->messages.at(1).second, "second " + std::to_string(numbers.back()));
        store.popFront();
    }
    return numbers;
}

std::vector<int> range(int from, int to) {
    std::vector<int> numbers;
    for (int i = from; i < to; ++i) numbers.push_back(i);
    return numbers;
}

// Sorting by name orders the fixed-width numbered segment files, so front() is the lowest-numbered
// segment and back() the highest.
std::vector<fs::path> segments(const std::string& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".seg") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// memoryPackets is how many packets the store keeps in memory, 2 unless given; an empty folder
// leaves the store in memory only, as the tests that pass an empty string show.
PacketStore::Options options(const std::string& folder, size_t memoryPackets = 2,
                             uint64_t maxBytes = 64ull << 20) {
    PacketStore::Options o;
    o.directory = folder;
    o.memoryPackets = memoryPackets;
    o.maxBytes = maxBytes;
    return o;
}

}  // namespace

TEST(PacketStoreTest, KeepsTheOrderAcrossMemoryAndDiskWhilePushingAndTaking) {
    TempDir dir;
    const std::string folder = dir.path() + "/store/Line1";
    PacketStore store(options(folder));
    StoreLoss damaged;
    // open returns an empty string on success and fills damaged with what an earlier run left
    // unreadable.
    ASSERT_EQ(store.open(damaged), "");
    EXPECT_EQ(damaged.packets, 0u);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The folder is created with access for owner and group only.
    EXPECT_EQ(info.st_mode & 0777, 0770u);

    for (int i = 0; i < 6; ++i) EXPECT_EQ(store.push(packet(i)).packets, 0u);
    EXPECT_EQ(store.packets(), 6u);
    EXPECT_EQ(store.samples(), 30u);
    // Six packets of five samples each give 30; with two kept in memory, the four oldest are on
    // disk: 4 × 5 = 20.
    EXPECT_EQ(store.samplesOnDisk(), 20u);  // two stay in memory
    EXPECT_FALSE(segments(folder).empty());

    // Taking and pushing interleaved: a packet handed out from memory that moves to disk
    // before it is removed is still the one removed.
    StoreLoss none;
    std::vector<int> taken;
    // Each round holds the front pointer across a push that may move that packet to disk, then
    // pops it; the numbers taken must still be 0 to 5 in order.
    for (int i = 6; i < 12; ++i) {
        auto front = store.front(none);
        ASSERT_TRUE(front);
        store.push(packet(i));
        taken.push_back(numberOf(*front));
        store.popFront();
    }
    EXPECT_EQ(taken, range(0, 6));
    EXPECT_EQ(drain(store), range(6, 12));
    EXPECT_EQ(store.packets(), 0u);
    EXPECT_EQ(store.bytes(), 0u);
    EXPECT_TRUE(segments(folder).empty()) << "segments read to the end are removed";
}

TEST(PacketStoreTest, WhatIsLeftAtTheStopComesFirstAfterTheNextStart) {
    TempDir dir;
    {
        PacketStore store(options(dir.path()));
        StoreLoss damaged;
        ASSERT_EQ(store.open(damaged), "");
        for (int i = 0; i < 7; ++i) store.push(packet(i));
        StoreLoss none;
        ASSERT_TRUE(store.front(none));
        store.popFront();  // 0 was published
        StoreLoss lost;
        // persist writes what is still in memory to disk and returns the samples the store holds:
        // packets 1 to 6 remain, and 6 × 5 = 30.
        EXPECT_EQ(store.persist(lost), 30u);
        EXPECT_EQ(lost.packets, 0u);
    }
    // A second store on the same folder must hand out those six before the three pushed now,
    // giving 1 to 9 in order.
    PacketStore store(options(dir.path()));
    StoreLoss damaged;
    ASSERT_EQ(store.open(damaged), "");
    EXPECT_EQ(damaged.packets, 0u);
    EXPECT_EQ(store.samples(), 30u);
    for (int i = 7; i < 10; ++i) store.push(packet(i));
    EXPECT_EQ(drain(store), range(1, 10));
}

TEST(PacketStoreTest, AFullStoreDropsTheOldestAndSaysHowManySamples) {
    struct Case {
        const char* name;
        bool onDisk;
    };
    for (const Case c : {Case{"disk", true}, Case{"memory only", false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The bound holds twenty packets with 1000 bytes of padding, so pushing fifty forces drops
        // in both the disk case and the memory-only case.
        const uint64_t max = 20 * packet(0, 1000).bytes();
        PacketStore store(options(c.onDisk ? dir.path() : "", 10, max));
        StoreLoss damaged;
        // With an empty folder, open reports an error, so the error is empty exactly when the case
        // uses disk.
        EXPECT_EQ(store.open(damaged).empty(), c.onDisk);
        uint64_t lostSamples = 0;
        uint64_t lostPackets = 0;
        for (int i = 0; i < 50; ++i) {
            const StoreLoss lost = store.push(packet(i, 1000));
            if (lost.packets > 0) {
                EXPECT_EQ(lost.reason, "the store is full");
            }
            lostSamples += lost.samples;
            lostPackets += lost.packets;
        }
        const auto kept = static_cast<int>(store.packets());
        EXPECT_LE(store.bytes(), max);
        // Every packet not kept was reported lost, and each loss counts five samples.
        EXPECT_EQ(lostPackets, static_cast<uint64_t>(50 - kept));
        EXPECT_EQ(lostSamples, 5 * lostPackets);
        // Drops take the oldest packets, so the ones kept are the last ones pushed.
        EXPECT_EQ(drain(store), range(50 - kept, 50));
    }
}

// The packet handed out is the one the store holds, not a copy, and it stays whole in the
// publisher's hands when the store drops it meanwhile.
TEST(PacketStoreTest, ADropOfThePacketBeingPublishedDoesNotRemoveTheNextOne) {
    // Memory only, with room for two packets, so the third push has to drop one.
    PacketStore store(options("", 2));
    StoreLoss damaged;
    store.open(damaged);
    store.push(packet(0));
    store.push(packet(1));
    StoreLoss none;
    auto front = store.front(none);
    ASSERT_TRUE(front);
    // A second call to front returns the same object, not a fresh copy.
    EXPECT_EQ(store.front(none).get(), front.get());
    EXPECT_EQ(store.push(packet(2)).samples, 5u);  // 0 is dropped while it is out
    EXPECT_EQ(numberOf(*front), 0);
    EXPECT_EQ(front->messages.at(1).second, "second 0");
    // popFront after that drop must not remove packet 1, which is now at the head.
    store.popFront();
    EXPECT_EQ(drain(store), range(1, 3));
}

TEST(PacketStoreTest, ACrashInTheMiddleOfAWriteLosesOnlyThatRecord) {
    TempDir dir;
    {
        // No packets are kept in memory, so every push writes a record to a segment file.
        PacketStore store(options(dir.path(), 0));
        StoreLoss damaged;
        ASSERT_EQ(store.open(damaged), "");
        for (int i = 0; i < 4; ++i) store.push(packet(i));
    }
    // The remains of a fifth record: its header and half of its content.
    const fs::path last = segments(dir.path()).back();
    const auto whole = fs::file_size(last);
    {
        std::ifstream in(last, std::ios::binary);
        std::string first(static_cast<size_t>(whole / 4 - 10), '\0');
        in.read(first.data(), static_cast<std::streamsize>(first.size()));
        std::ofstream out(last, std::ios::binary | std::ios::app);
        out << first;
    }
    PacketStore store(options(dir.path(), 0));
    StoreLoss damaged;
    ASSERT_EQ(store.open(damaged), "");
    EXPECT_EQ(damaged.packets, 1u);
    // Opening cuts the file back to its whole records, so it is exactly as long as before the
    // append.
    EXPECT_EQ(fs::file_size(last), whole) << "cut back to its whole records";
    store.push(packet(4));
    EXPECT_EQ(drain(store), range(0, 5));
}

TEST(PacketStoreTest, ARecordThatFailsItsChecksumIsSkippedAndReported) {
    TempDir dir;
    {
        PacketStore store(options(dir.path(), 0));
        StoreLoss damaged;
        ASSERT_EQ(store.open(damaged), "");
        for (int i = 0; i < 3; ++i) store.push(packet(i));
    }
    // Flip a byte inside the second record's content.
    const fs::path file = segments(dir.path()).front();
    // The three records have the same size, so a third of the file is one record, and the offset
    // lands in the middle of the second record.
    const auto recordBytes = fs::file_size(file) / 3;
    {
        std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(static_cast<std::streamoff>(recordBytes + recordBytes / 2));
        io.put('#');
    }
    PacketStore store(options(dir.path(), 0));
    StoreLoss damaged;
    ASSERT_EQ(store.open(damaged), "");
    std::vector<int> numbers;
    // The checksum failure is found while reading, and it is reported through the loss passed to
    // front.
    while (auto p = store.front(damaged)) {
        numbers.push_back(numberOf(*p));
        store.popFront();
    }
    EXPECT_EQ(numbers, (std::vector<int>{0, 2}));
    EXPECT_EQ(damaged.samples, 5u);
    EXPECT_NE(damaged.reason.find("checksum"), std::string::npos) << damaged.reason;
}

TEST(PacketStoreTest, ASecondUserOfTheFolderIsTurnedAway) {
    TempDir dir;
    // Both stores name the same folder; the first one to open holds the lock.
    PacketStore first(options(dir.path()));
    PacketStore second(options(dir.path()));
    StoreLoss damaged;
    ASSERT_EQ(first.open(damaged), "");
    EXPECT_NE(second.open(damaged).find("in use"), std::string::npos);
    // The store that is turned away falls back to memory and reports this through onDisk.
    EXPECT_FALSE(second.onDisk());
    // It still works, in memory.
    second.push(packet(0));
    EXPECT_EQ(drain(second), range(0, 1));
}

TEST(PacketStoreTest, ADurablePushTakesWhatIsInMemoryToDiskFirst) {
    TempDir dir;
    // Ten packets fit in memory, so the first two pushes stay off disk.
    PacketStore store(options(dir.path(), 10));
    StoreLoss damaged;
    ASSERT_EQ(store.open(damaged), "");
    store.push(packet(0));
    store.push(packet(1));
    EXPECT_EQ(store.samplesOnDisk(), 0u);
    // A durable push moves the two packets in memory and itself to disk: 3 × 5 = 15 samples.
    store.push(packet(2), true);
    EXPECT_EQ(store.samplesOnDisk(), 15u);
    store.push(packet(3));
    EXPECT_EQ(drain(store), range(0, 4));
}

// A link planted in the folder under a name the store uses is never followed: the file it points
// to keeps its content and a missing one is not created. A link at the lock leaves the store in
// memory; one at a segment is left alone and reported; the cursor's temporary file replaces one.
TEST(PacketStoreTest, PlantedLinksAreNeverFollowed) {
    struct Case {
        const char* entry;
        bool toExistingFile;
        bool onDisk;
        bool named;  // in the error or the damage report of the opening
    };
    // For the lock and segment rows, the entry's name must appear in the error or in the damage
    // text; the cursor.tmp rows expect neither.
    const Case cases[] = {
        {"lock", true, false, true},
        {"lock", false, false, true},
        {"0000000000000001.seg", true, true, true},
        {"0000000000000001.seg", false, true, true},
        {"cursor.tmp", true, true, false},
        {"cursor.tmp", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + (c.toExistingFile ? " to a file" : " to no file"));
        TempDir dir;
        TempDir outside{"vantrel-outside"};
        const std::string victim = outside.path() + "/victim";
        const std::string missing = outside.path() + "/missing";
        std::ofstream(victim) << "precious";
        // The link sits in the store folder and points into a second temporary folder, so
        // following it would change or create a file outside the store.
        fs::create_symlink(c.toExistingFile ? victim : missing, dir.path() + "/" + c.entry);

        PacketStore store(options(dir.path(), 0));
        StoreLoss damaged;
        const std::string error = store.open(damaged);
        EXPECT_EQ(error.empty(), c.onDisk) << error;
        EXPECT_EQ(store.onDisk(), c.onDisk);
        if (c.named) {
            EXPECT_NE((error + damaged.reason).find(c.entry), std::string::npos);
        }
        if (c.onDisk) {
            for (int i = 0; i < 3; ++i) EXPECT_EQ(store.push(packet(i)).packets, 0u);
            StoreLoss lost;
            // Three packets of five samples are persisted to disk despite the link, and all of
            // them come back in order.
            EXPECT_EQ(store.persist(lost), 15u) << lost.reason;
            EXPECT_EQ(drain(store), range(0, 3));
        }

        // After the store is done, the target must still hold its text and the missing target must
        // still not exist.
        std::ifstream in(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
        EXPECT_FALSE(fs::exists(missing));
    }
}

namespace {

// Six packets on disk in one segment, as a stopped run leaves them.
std::string storeWithSixPackets(const TempDir& dir) {
    // With nothing kept in memory, each push writes its record, so all six are in the one segment
    // when the store is destroyed.
    PacketStore store(options(dir.path(), 0));
    StoreLoss damaged;
    EXPECT_EQ(store.open(damaged), "");
    for (int i = 0; i < 6; ++i) store.push(packet(i));
    return segments(dir.path()).front().string();
}

// Each byte is read, then written back XORed with a fixed nonzero mask, which changes it whatever
// its value; the seek before put returns to the byte just read.
void flipBytes(const std::string& file, uint64_t offset, int count) {
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    for (int i = 0; i < count; ++i) {
        io.seekg(static_cast<std::streamoff>(offset) + i);
        const int byte = io.get();
        io.seekp(static_cast<std::streamoff>(offset) + i);
        io.put(static_cast<char>(byte ^ 0x5A));
    }
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

}  // namespace

// Damage an earlier run or the disk left behind costs only what is damaged: every intact record
// is read in order, what is given up is counted, and no file is deleted that was not read.
TEST(PacketStoreTest, DamagedFilesCostOnlyTheDamagedRecords) {
    // All six packets have the same size, so record is the length of one record on disk, and k ×
    // record is where record k, counted from zero, starts.
    const uint64_t record = packet(0).bytes();
    struct Case {
        const char* name;
        std::function<void(const std::string& folder, const std::string& segment)> damage;
        std::vector<int> delivered;
        uint64_t lostSamples;
        const char* warning;  // in the opening's warnings ("" none)
        bool movedAside;      // the segment is kept as .damaged once read
    };
    // Overwrites the cursor file; in these cases its text is a segment number and a byte offset
    // into that segment, for example 1 0 for the start of segment 1.
    const auto cursor = [](const std::string& folder, const std::string& text) {
        std::ofstream(folder + "/cursor", std::ios::trunc) << text;
    };
    // Cursor damage only makes the store start from a point it can read, and loses nothing; a
    // cursor at a later record boundary skips the records before it. Damage to a header, to a
    // length or to content costs one packet of five samples, and so does a cut in the last record.
    const Case cases[] = {
        {"a cursor past the store", [&](auto& f, auto&) { cursor(f, "99 12345\n"); }, range(0, 6),
         0, "points past the last segment", false},
        {"a cursor inside a record", [&](auto& f, auto&) { cursor(f, "1 10\n"); }, range(0, 6), 0,
         "does not point at the start of a record", false},
        {"a cursor at a later record",
         [&](auto& f, auto&) { cursor(f, "1 " + std::to_string(2 * record) + "\n"); }, range(2, 6),
         0, "", false},
        {"a missing cursor", [](auto& f, auto&) { fs::remove(f + "/cursor"); }, range(0, 6), 0,
         "is missing or unreadable", false},
        {"a cursor that is no number", [&](auto& f, auto&) { cursor(f, "garbage"); }, range(0, 6),
         0, "is missing or unreadable", false},
        {"eight bytes flipped in the second record's header",
         [&](auto&, auto& s) { flipBytes(s, record, 8); },
         {0, 2, 3, 4, 5},
         5,
         "hold no readable record (5 samples)",
         true},
        {"the second record's length flipped",
         [&](auto&, auto& s) { flipBytes(s, record + 5, 2); },
         {0, 2, 3, 4, 5},
         5,
         "(5 samples)",
         true},
        {"a byte flipped in the fourth record's content",
         [&](auto&, auto& s) { flipBytes(s, 3 * record + record / 2, 1); },
         {0, 1, 2, 4, 5},
         5,
         "",
         true},
        {"the last record cut in half",
         [&](auto&, auto& s) { fs::resize_file(s, 5 * record + record / 2); }, range(0, 5), 5,
         "nothing readable follows", false},
        {"the last record's header cut",
         [&](auto&, auto& s) { fs::resize_file(s, 5 * record + 10); }, range(0, 5), 5, "estimated",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string segment = storeWithSixPackets(dir);
        // Confirms the layout that the offsets rely on before damaging the file.
        ASSERT_EQ(fs::file_size(segment), 6 * record);
        c.damage(dir.path(), segment);

        PacketStore store(options(dir.path(), 0));
        StoreLoss damaged;
        ASSERT_EQ(store.open(damaged), "");
        const std::string warnings = joined(store.openingWarnings());
        // An empty warning in a case means no particular warning text is required.
        if (*c.warning != '\0') {
            EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
        }
        StoreLoss whileReading;
        std::vector<int> numbers;
        while (auto p = store.front(whileReading)) {
            numbers.push_back(numberOf(*p));
            store.popFront();
        }
        EXPECT_EQ(numbers, c.delivered);
        // Losses may be found while opening or while reading, so the two reports are added
        // together.
        EXPECT_EQ(damaged.samples + whileReading.samples, c.lostSamples)
            << damaged.reason << " / " << whileReading.reason;
        if (c.lostSamples > 0) {
            EXPECT_GT(damaged.bytes + whileReading.bytes, 0u);
        }
        // A segment with damaged records is kept as .damaged after reading; in every case the
        // original name is gone once the segment is read to its end.
        EXPECT_EQ(fs::exists(segment + ".damaged"), c.movedAside);
        EXPECT_FALSE(fs::exists(segment)) << "read to its end";
    }
}

// Packets written by an earlier version (records without their description) are still read.
TEST(PacketStoreTest, RecordsOfTheEarlierFormAreRead) {
    TempDir dir;
    std::string file;
    // Builds a segment by hand from records in the earlier layout, with a cursor at its start.
    for (int i = 0; i < 3; ++i) file += testsupport::earlierFormRecord(packet(i));
    std::ofstream(dir.path() + "/0000000000000001.seg", std::ios::binary) << file;
    std::ofstream(dir.path() + "/cursor") << "1 0\n";

    PacketStore store(options(dir.path(), 0));
    StoreLoss damaged;
    ASSERT_EQ(store.open(damaged), "");
    EXPECT_EQ(damaged.packets, 0u) << damaged.reason;
    // Three records of five samples each give 15.
    EXPECT_EQ(store.samples(), 15u);
    store.push(packet(3));
    StoreLoss none;
    auto first = store.front(none);
    ASSERT_TRUE(first);
    // Records of the earlier form carry no description, so it reads back empty.
    EXPECT_EQ(first->description, "");
    EXPECT_EQ(drain(store), range(0, 4));
}

TEST(PacketStoreTest, EachPacketKeepsItsDescriptionOnDisk) {
    TempDir dir;
    {
        PacketStore store(options(dir.path(), 0));
        StoreLoss damaged;
        ASSERT_EQ(store.open(damaged), "");
        for (int i = 0; i < 2; ++i) {
            StoredPacket p = packet(i);
            // Each packet gets its own description, so a mix-up between records shows after
            // reopening.
            p.description = "{\"description\": " + std::to_string(i) + "}";
            store.push(p);
        }
    }
    PacketStore store(options(dir.path(), 0));
    StoreLoss damaged;
    ASSERT_EQ(store.open(damaged), "");
    for (int i = 0; i < 2; ++i) {
        auto p = store.front(damaged);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->description, "{\"description\": " + std::to_string(i) + "}");
        store.popFront();
    }
}

// A bound smaller than one packet keeps the newest packet and names the cause of the drops.
TEST(PacketStoreTest, APacketLargerThanTheBoundIsKeptAndTheCauseNamed) {
    for (const bool onDisk : {true, false}) {
        SCOPED_TRACE(onDisk ? "disk" : "memory only");
        TempDir dir;
        // Half a packet's size, so no packet fits within the bound.
        const uint64_t max = packet(0, 1000).bytes() / 2;
        PacketStore store(options(onDisk ? dir.path() : "", 10, max));
        StoreLoss damaged;
        store.open(damaged);
        // The first packet is kept even though it alone exceeds the bound.
        EXPECT_EQ(store.push(packet(0, 1000)).packets, 0u);
        EXPECT_EQ(store.packets(), 1u);
        // The second push drops the first packet and keeps the newest, reporting its five samples
        // and the cause.
        const StoreLoss lost = store.push(packet(1, 1000));
        EXPECT_EQ(lost.samples, 5u);
        EXPECT_NE(lost.reason.find("larger than the store's bound"), std::string::npos)
            << lost.reason;
        EXPECT_EQ(drain(store), range(1, 2));
    }
}
