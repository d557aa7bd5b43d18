#pragma once

namespace testsupport {

// A TCP listener on a free port of 127.0.0.1 that never accepts, reads or answers: the kernel
// completes connections into its backlog, so a client connects and then waits for ever. Stands
// in for a server that hangs.
class SilentListener {
  public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return m_port; }

  private:
    int m_fd;
    int m_port = 0;
};

}  // namespace testsupport
