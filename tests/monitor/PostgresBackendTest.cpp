// The PostgreSQL backend against a real server on 127.0.0.1: tables and rows, values that
// would break a quoted statement, refused requests, statement errors, the password path, a
// server that goes away and comes back, and servers that never answer.
#include "monitor/PostgresBackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "diagnosis/DiagnosisCodes.h"
#include "frame/ShutdownEngine.h"
#include "monitor/MonitorTestSupport.h"
#include "support/Process.h"
#include "support/SilentListener.h"

using namespace std::chrono_literals;
using monitortest::activeMessage;
using monitortest::detailsOf;
using monitortest::quickTiming;
using testsupport::PostgresServer;
using testsupport::SilentListener;
using testsupport::waitUntil;

namespace {

class PostgresBackendTest : public testing::Test {
  protected:
    std::unique_ptr<PostgresBackend> makeBackend(PostgresBackend::ConnectionDetails details,
                                                 RuntimeTests& registry,
                                                 PostgresBackend::Timing timing = quickTiming()) {
        return std::make_unique<PostgresBackend>(
            std::move(details),
            PostgresBackend::Environment{Services{nullptr, &registry, &shutdown}, timing});
    }

    // A backend on the test server whose first connection is up.
    std::unique_ptr<PostgresBackend> connectedBackend(RuntimeTests& registry) {
        auto backend = makeBackend(detailsOf(server), registry);
        EXPECT_TRUE(waitUntil(
            [&] {
                return backend->getConnectionStatus() ==
                       PostgresBackend::STATE_CONNECTION_CONNECTED;
            },
            20s))
            << activeMessage(registry, diagnosis::POSTGRES_CONNECT_FAILED).value_or("") << "\n"
            << server.log();
        return backend;
    }

    std::string rowCount(const std::string& table) {
        return server.scalar("SELECT count(*) FROM " + table);
    }

    PostgresServer server;
    RuntimeTests diagnosis;
    ShutdownEngine shutdown;
};

}  // namespace

TEST_F(PostgresBackendTest, TablesTakeTheirKeyAndRowsArriveExactlyAsGiven) {
    auto backend = connectedBackend(diagnosis);
    ASSERT_TRUE(backend->createTableIfNotExists("keyed", {"id", "msg", "n"},
                                                {"TEXT", "JSON", "BIGINT"}, "id"));
    ASSERT_TRUE(backend->createTableIfNotExists("plain", {"id", "n"}, {"TEXT", "BIGINT"}, ""));
    // Creating again leaves the table as it is.
    EXPECT_TRUE(backend->createTableIfNotExists("keyed", {"id", "msg", "n"},
                                                {"TEXT", "JSON", "BIGINT"}, "id"));

    const std::vector<std::string> values = {
        "O'Brien",       "'; DROP TABLE keyed; --",
        "back\\slash\\", "semi;colon",
        "$1 and $2",     "two '' quotes",
        "line\nbreak",   "ünïcödé",
        "E'\\x41'",      "",
    };
    for (const auto& value : values) {
        ASSERT_TRUE(backend->insertValues("keyed", {"id", "msg", "n"},
                                          {value, R"({"text": "it's"})", "42"}))
            << value << ": "
            << activeMessage(diagnosis, diagnosis::POSTGRES_QUERY_FAILED).value_or("");
    }
    const auto rows = server.query("SELECT id, msg::text, n FROM keyed ORDER BY id");
    ASSERT_EQ(rows.size(), values.size());
    std::vector<std::string> stored;
    for (const auto& row : rows) {
        stored.push_back(row[0]);
        EXPECT_EQ(row[1], R"({"text": "it's"})");
        EXPECT_EQ(row[2], "42");
    }
    std::vector<std::string> expected = values;
    std::sort(expected.begin(), expected.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, expected);

    // The key refuses a second row with the same id; the table without one takes it.
    EXPECT_FALSE(backend->insertValues("keyed", {"id", "msg", "n"}, {"O'Brien", "{}", "1"}));
    EXPECT_NE(activeMessage(diagnosis, diagnosis::POSTGRES_QUERY_FAILED)
                  .value_or("")
                  .find("Query execution failed . Error is ERROR:  duplicate key value"),
              std::string::npos);
    EXPECT_TRUE(backend->insertValues("plain", {"id", "n"}, {"same", "1"}));
    EXPECT_TRUE(backend->insertValues("plain", {"id", "n"}, {"same", "1"}));
    EXPECT_EQ(rowCount("plain"), "2");
    EXPECT_FALSE(activeMessage(diagnosis, diagnosis::POSTGRES_INSERT_FAILED));
}

struct RefusedCase {
    const char* name;
    int code;
    std::string text;
    std::function<bool(PostgresBackend&)> request;
};

TEST_F(PostgresBackendTest, RefusedRequestsRaiseTheirMessageAndRunNothing) {
    auto backend = connectedBackend(diagnosis);
    ASSERT_TRUE(backend->createTableIfNotExists("t", {"a", "b"}, {"TEXT", "TEXT"}, ""));
    const std::vector<RefusedCase> cases = {
        {"more names than values", diagnosis::POSTGRES_INSERT_FAILED,
         "Column count does not match value count for table t",
         [](PostgresBackend& b) {
             return b.insertValues("t", {"a", "b", "c"}, {"x", "y"});
         }},
        {"more types than names", diagnosis::POSTGRES_CREATE_TABLE_FAILED,
         "Column name/type mismatch for table u",
         [](PostgresBackend& b) {
             return b.createTableIfNotExists("u", {"a"}, {"TEXT", "TEXT"}, "");
         }},
        {"a table name with a statement in it", diagnosis::POSTGRES_CREATE_TABLE_FAILED,
         "Exception in createTableIfNotExists for u (a TEXT); DROP TABLE t; --: ",
         [](PostgresBackend& b) {
             return b.createTableIfNotExists("u (a TEXT); DROP TABLE t; --", {"a"}, {"TEXT"}, "");
         }},
        {"a type with a clause in it", diagnosis::POSTGRES_CREATE_TABLE_FAILED,
         "Exception in createTableIfNotExists for u: ",
         [](PostgresBackend& b) {
             return b.createTableIfNotExists("u", {"a"}, {"TEXT); DROP TABLE t; --"}, "");
         }},
        {"a quoted column name", diagnosis::POSTGRES_INSERT_FAILED,
         "Exception in insertValues for t: ",
         [](PostgresBackend& b) {
             return b.insertValues("t", {"a", "b\""}, {"x", "y"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.request(*backend));
        EXPECT_EQ(activeMessage(diagnosis, c.code).value_or("").rfind(c.text, 0), 0u)
            << activeMessage(diagnosis, c.code).value_or("(none)");
        diagnosis.clearAllSelfDiagnosisMessages();
    }
    EXPECT_EQ(rowCount("t"), "0");
    EXPECT_EQ(server.scalar("SELECT count(*) FROM information_schema.tables WHERE table_name = "
                            "'u'"),
              "0");
}

TEST_F(PostgresBackendTest, AFailedStatementRaises1602UntilOneSucceeds) {
    std::atomic<int64_t> now{1'700'000'000'000'000};
    RuntimeTests registry([&] { return now.load(); });
    auto backend = connectedBackend(registry);

    EXPECT_FALSE(backend->executeQuery("DELETE FROM no_such_table"));
    EXPECT_EQ(activeMessage(registry, diagnosis::POSTGRES_QUERY_FAILED).value_or(""),
              "Query execution failed . Error is ERROR:  relation \"no_such_table\" does not "
              "exist\nLINE 1: DELETE FROM no_such_table\n                    ^");
    // A statement that returns rows is not what the operation runs.
    EXPECT_FALSE(backend->executeQuery("SELECT 1"));

    now += 6'000'000;  // past the message's hold time
    EXPECT_TRUE(backend->executeQuery("CREATE TABLE IF NOT EXISTS v (a TEXT)"));
    EXPECT_FALSE(activeMessage(registry, diagnosis::POSTGRES_QUERY_FAILED));
    // The connection serves statements after a failure as before.
    EXPECT_TRUE(backend->executeQuery("INSERT INTO v (a) VALUES ($1)", {"x"}));
    EXPECT_EQ(rowCount("v"), "1");
}

TEST_F(PostgresBackendTest, OnlyTheRightPasswordConnectsAndNoneIsShown) {
    struct Case {
        std::string password;
        bool connects;
    };
    // The server's own password holds a blank and a single quote.
    ASSERT_NE(server.password().find(' '), std::string::npos);
    ASSERT_NE(server.password().find('\''), std::string::npos);
    for (const Case& c : {Case{server.password(), true}, Case{"wrong pass'word", false},
                          Case{"x' host=elsewhere", false}, Case{"", false}}) {
        SCOPED_TRACE(c.password);
        RuntimeTests registry;
        auto details = detailsOf(server);
        details.password = c.password;
        auto backend = makeBackend(details, registry);
        EXPECT_EQ(backend->connect(), c.connects);
        const auto message = activeMessage(registry, diagnosis::POSTGRES_CONNECT_FAILED);
        if (c.connects) {
            EXPECT_FALSE(message) << *message;
            continue;
        }
        ASSERT_TRUE(message);
        EXPECT_EQ(message->rfind("Unable to connect with Postgres backend. Error is ", 0), 0u);
        EXPECT_NE(message->find("password"), std::string::npos) << *message;
        if (!c.password.empty()) {
            EXPECT_EQ(message->find(c.password), std::string::npos) << *message;
        }
        EXPECT_EQ(registry.status().find(server.password()), std::string::npos);
    }
}

TEST_F(PostgresBackendTest, AStoppedServerRaisesItsMessagesUntilItIsBack) {
    auto backend = connectedBackend(diagnosis);
    ASSERT_TRUE(backend->createTableIfNotExists("t", {"a"}, {"TEXT"}, ""));

    server.stop();
    ASSERT_TRUE(waitUntil(
        [&] { return activeMessage(diagnosis, diagnosis::POSTGRES_CONNECT_FAILED).has_value(); },
        20s));
    EXPECT_EQ(activeMessage(diagnosis, diagnosis::POSTGRES_CONNECT_FAILED)
                  ->rfind("Unable to connect with Postgres backend. Error is connection to server "
                          "at \"127.0.0.1\", port " +
                              std::to_string(server.port()) + " failed: Connection refused",
                          0),
              0u)
        << *activeMessage(diagnosis, diagnosis::POSTGRES_CONNECT_FAILED);
    EXPECT_FALSE(backend->executeQuery("DELETE FROM t"));
    EXPECT_EQ(activeMessage(diagnosis, diagnosis::POSTGRES_QUERY_FAILED),
              "Cannot execute query as connection is not established.");
    EXPECT_FALSE(backend->insertValues("t", {"a"}, {"x"}));
    EXPECT_EQ(activeMessage(diagnosis, diagnosis::POSTGRES_INSERT_FAILED),
              "Cannot insert values: not connected to database.");
    // Creating a table while not connected says nothing.
    EXPECT_FALSE(backend->createTableIfNotExists("w", {"a"}, {"TEXT"}, ""));
    EXPECT_FALSE(activeMessage(diagnosis, diagnosis::POSTGRES_CREATE_TABLE_FAILED));

    server.start();
    ASSERT_TRUE(waitUntil(
        [&] {
            return backend->getConnectionStatus() == PostgresBackend::STATE_CONNECTION_CONNECTED;
        },
        20s));
    // Cleared by the next connect or statement once the hold time (5 s) has passed.
    EXPECT_TRUE(waitUntil(
        [&] { return !activeMessage(diagnosis, diagnosis::POSTGRES_CONNECT_FAILED); }, 20s));
    EXPECT_TRUE(waitUntil(
        [&] {
            return backend->insertValues("t", {"a"}, {"back"}) &&
                   !activeMessage(diagnosis, diagnosis::POSTGRES_QUERY_FAILED) &&
                   !activeMessage(diagnosis, diagnosis::POSTGRES_INSERT_FAILED);
        },
        20s));
    EXPECT_NE(server.scalar("SELECT count(*) FROM t WHERE a = 'back'"), "0");
}

TEST_F(PostgresBackendTest, AStatementWithoutAnswerGivesUpTheConnectionAndANewOneFollows) {
    auto backend = connectedBackend(diagnosis);
    EXPECT_FALSE(backend->executeQuery("DO $$ BEGIN PERFORM pg_sleep(30); END $$"));
    EXPECT_EQ(activeMessage(diagnosis, diagnosis::POSTGRES_QUERY_FAILED),
              "Query execution failed . Error is no answer from the server within 1 s; the "
              "connection is given up");
    EXPECT_TRUE(waitUntil(
        [&] { return backend->executeQuery("CREATE TABLE IF NOT EXISTS x (a TEXT)"); }, 20s));
}

TEST_F(PostgresBackendTest, AServerThatNeverAnswersHoldsNobody) {
    SilentListener silent;
    auto details = detailsOf(server);
    details.port = silent.port();
    auto backend = makeBackend(details, diagnosis);
    ASSERT_TRUE(waitUntil(
        [&] { return activeMessage(diagnosis, diagnosis::POSTGRES_CONNECT_FAILED).has_value(); },
        20s));
    EXPECT_EQ(activeMessage(diagnosis, diagnosis::POSTGRES_CONNECT_FAILED),
              "Unable to connect with Postgres backend. Error is no answer from the server "
              "within 1 s");
    EXPECT_FALSE(backend->executeQuery("DELETE FROM t"));
    EXPECT_EQ(activeMessage(diagnosis, diagnosis::POSTGRES_QUERY_FAILED),
              "Cannot execute query as connection is not established.");

    // Destroyed while its thread waits for the silent server: it does not wait for the
    // connection attempt to time out (here 30 s).
    PostgresBackend::Timing patient = quickTiming();
    patient.connectTimeout = 30s;
    auto waiting = makeBackend(details, diagnosis, patient);
    std::this_thread::sleep_for(300ms);
    auto destroyed = std::async(std::launch::async, [&] { waiting.reset(); });
    EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready);
}

TEST_F(PostgresBackendTest, TheServiceShutdownEndsTheKeepAliveThread) {
    auto backend = connectedBackend(diagnosis);
    shutdown.triggerShutdown();
    auto destroyed = std::async(std::launch::async, [&] { backend.reset(); });
    EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready);
}
