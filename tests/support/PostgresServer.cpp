/*
 * Creates and runs a private PostgreSQL cluster for tests. It finds the newest server under
 * Debian's /usr/lib/postgresql and runs initdb as the postgres user with password authentication.
 * It then appends settings for a loopback-only TCP listener on a free port with durability turned
 * off, and starts the server with pg_ctl. Server commands go through runuser and the folder is
 * chowned, so the tests need the rights to do both. query() opens a new libpq connection per call
 * and returns every value as text. m_running keeps stop() from running twice, whether it is called
 * directly or from the destructor.
 */
#include "support/PostgresServer.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <memory>
#include <stdexcept>

#include "support/Process.h"

namespace fs = boost::filesystem;

namespace testsupport {

namespace {

// The newest server version installed by Debian's postgresql package.
std::string serverBinDir() {
    // Only folders named by digits alone that hold both initdb and pg_ctl count. For example, with
    // 13 and 15 installed, 15 wins.
    const fs::path root("/usr/lib/postgresql");
    std::string best;
    int bestVersion = -1;
    if (fs::is_directory(root)) {
        for (const auto& entry : fs::directory_iterator(root)) {
            const std::string name = entry.path().filename().string();
            const fs::path bin = entry.path() / "bin";
            if (fs::exists(bin / "initdb") && fs::exists(bin / "pg_ctl") &&
                name.find_first_not_of("0123456789") == std::string::npos &&
                std::stoi(name) > bestVersion) {
                bestVersion = std::stoi(name);
                best = bin.string();
            }
        }
    }
    if (best.empty()) {
        throw std::runtime_error(
            "no PostgreSQL server below /usr/lib/postgresql: install Debian's postgresql package "
            "(scripts/install-deps.sh)");
    }
    return best;
}

// Everything initdb and pg_ctl touch must belong to postgres, because they run as that user.
void chownToPostgres(const std::string& path) {
    const passwd* user = ::getpwnam("postgres");
    if (user == nullptr) {
        throw std::runtime_error("no postgres user: install Debian's postgresql package");
    }
    if (::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) {
        throw std::runtime_error("cannot hand " + path + " to the postgres user");
    }
}

// Deleters for unique_ptr, so the connection and result are released on every exit path, including
// throws.
struct ConnectionCloser {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultCloser {
    void operator()(PGresult* result) const { PQclear(result); }
};

}  // namespace

PostgresServer::PostgresServer(const std::string& password)
    : m_binDir(serverBinDir()), m_password(password), m_port(freeLoopbackPort()) {
    ::chmod(m_dir.path().c_str(), 0755);
    // initdb, running as postgres, must be able to create the data folder inside this one.
    chownToPostgres(m_dir.path());
    const std::string passwordFile = m_dir.path() + "/password";
    // The password file is readable only by its owner and then handed to postgres, so initdb as
    // postgres can read it. It is deleted right after initdb.
    writeFile(passwordFile, m_password + "\n");
    ::chmod(passwordFile.c_str(), 0600);
    chownToPostgres(passwordFile);
    // USER becomes the superuser with the file's password. --no-sync skips flushing to disk, which
    // suits a throwaway cluster.
    runAsPostgres(
        {m_binDir + "/initdb", "-D", m_dir.path() + "/data", "-U", USER, "--pwfile=" + passwordFile,
         "--auth=scram-sha-256", "--no-sync", "--encoding=UTF8", "--locale=C"},
        "initdb");
    fs::remove(passwordFile);
    const std::string config = m_dir.path() + "/data/postgresql.conf";
    writeFile(config, readFile(config) +
                          "\nlisten_addresses = '127.0.0.1'\nport = " + std::to_string(m_port) +
                          "\nunix_socket_directories = ''\nfsync = off\n"
                          "synchronous_commit = off\nfull_page_writes = off\n");
    start();
}

// Destructors must not throw, so a failing stop is ignored here.
PostgresServer::~PostgresServer() {
    try {
        stop();
    } catch (const std::exception&) {
    }
}

void PostgresServer::runAsPostgres(const std::vector<std::string>& argv,
                                   const std::string& what) const {
    std::vector<std::string> words{"runuser", "-u", "postgres", "--"};
    words.insert(words.end(), argv.begin(), argv.end());
    Process process;
    const std::string out = m_dir.path() + "/" + what + ".out";
    // stdout and stderr go to one file per step name. On failure that file and the server log both
    // appear in the exception.
    process.start(words, out, out, m_dir.path());
    const auto status = process.waitForExit(std::chrono::seconds(60));
    if (status != 0) {
        throw std::runtime_error(what + " failed: " + readFile(out) + "\nserver log:\n" + log());
    }
}

void PostgresServer::start() {
    runAsPostgres({m_binDir + "/pg_ctl", "-D", m_dir.path() + "/data", "-l",
                   m_dir.path() + "/server.log", "-w", "-t", "60", "start"},
                  "pg_ctl-start");
    // pg_ctl -w already waits for startup; this check also confirms the chosen TCP port is open.
    if (!waitUntil([&] { return portAccepts(m_port); }, std::chrono::seconds(30))) {
        throw std::runtime_error(
            "PostgreSQL does not listen on 127.0.0.1:" + std::to_string(m_port) + "\n" + log());
    }
    // Set only after a successful start, so a failed start leaves stop() with nothing to do.
    m_running = true;
}

void PostgresServer::stop() {
    if (!m_running) {
        return;
    }
    // Cleared before pg_ctl runs, so if stop throws, the destructor does not try again.
    m_running = false;
    runAsPostgres({m_binDir + "/pg_ctl", "-D", m_dir.path() + "/data", "-m", "fast", "-w", "-t",
                   "60", "stop"},
                  "pg_ctl-stop");
}

std::string PostgresServer::log() const { return readFile(m_dir.path() + "/server.log"); }

std::vector<std::vector<std::string>> PostgresServer::query(
    const std::string& sql, const std::vector<std::string>& parameters) const {
    const std::string port = std::to_string(m_port);
    // Both arrays end with nullptr as libpq requires. The final 0 keeps dbname from being read as
    // a connection string.
    const char* const keywords[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* const values[] = {"127.0.0.1", port.c_str(),       DATABASE,
                                  USER,        m_password.c_str(), nullptr};
    std::unique_ptr<PGconn, ConnectionCloser> conn(PQconnectdbParams(keywords, values, 0));
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        throw std::runtime_error(std::string("test connection failed: ") +
                                 PQerrorMessage(conn.get()));
    }
    // The pointers stay valid while `parameters` lives. Without type OIDs the server infers each
    // parameter's type from the SQL.
    std::vector<const char*> parameterValues;
    for (const auto& parameter : parameters) {
        parameterValues.push_back(parameter.c_str());
    }
    std::unique_ptr<PGresult, ResultCloser> result(
        PQexecParams(conn.get(), sql.c_str(), static_cast<int>(parameterValues.size()), nullptr,
                     parameterValues.data(), nullptr, nullptr, 0));
    const ExecStatusType status = PQresultStatus(result.get());
    // COMMAND_OK covers statements without rows, which then give an empty vector.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
    }
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < PQntuples(result.get()); ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < PQnfields(result.get()); ++c) {
            // libpq returns an empty string for SQL NULL, so NULL and '' cannot be told apart
            // here.
            row.emplace_back(PQgetvalue(result.get(), r, c));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string PostgresServer::scalar(const std::string& sql) const {
    const auto rows = query(sql);
    // Returns the first column of the first row, or "" when the query gives no rows or no columns.
    return rows.empty() || rows.front().empty() ? "" : rows.front().front();
}

}  // namespace testsupport
