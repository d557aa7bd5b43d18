#pragma once

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace testsupport {

// A throwaway PostgreSQL cluster from Debian's server package, on a free port of 127.0.0.1
// with password authentication (scram-sha-256) for its superuser. initdb and pg_ctl refuse to
// run as root, so they run as the postgres user through runuser; the cluster lives in a
// temporary folder that user owns, without fsync. It can be stopped and started again on the
// same port in the middle of a test; the destructor stops it.
class PostgresServer {
  public:
    static constexpr const char* USER = "postgres";
    static constexpr const char* DATABASE = "postgres";

    // Throws with initdb's or the server's output when the cluster cannot be made or started.
    explicit PostgresServer(const std::string& password = "pass word'quote");
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    void start();
    void stop();

    int port() const { return m_port; }
    const std::string& password() const { return m_password; }
    std::string log() const;

    // Runs one statement as the superuser and returns its rows, each value as text ("" for
    // NULL). Throws with the server's message when it fails.
    std::vector<std::vector<std::string>> query(
        const std::string& sql, const std::vector<std::string>& parameters = {}) const;
    // The first value of the first row, or "" when there is none.
    std::string scalar(const std::string& sql) const;

  private:
    void runAsPostgres(const std::vector<std::string>& argv, const std::string& what) const;

    TempDir m_dir{"vantrel-postgres"};
    std::string m_binDir;
    std::string m_password;
    int m_port;
    bool m_running = false;
};

}  // namespace testsupport
