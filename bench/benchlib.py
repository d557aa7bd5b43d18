"""Process handling shared by the benchmark scripts in bench/ (python3 standard library only):
free loopback ports, the CPU time and replay position of a running service read from /proc,
stopping a child, and the generated recordings the service replays."""

import os
import signal
import socket
import subprocess
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def cpu_seconds(pid):
    """utime + stime of the process (/proc/<pid>/stat) in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def stop(process, grace=30):
    """SIGTERM, then SIGKILL when the child has not ended after `grace` seconds."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class ReplayPosition:
    """The line the replay is at, from the position of the recording's descriptor."""

    def __init__(self, pid, path, header_bytes, line_bytes):
        self.pid, self.path = pid, path
        self.header_bytes, self.line_bytes = header_bytes, line_bytes
        self.fd = None

    def line(self):
        try:
            if self.fd is None or os.readlink("/proc/%d/fd/%s" % (self.pid, self.fd)) != self.path:
                self.fd = None
                for fd in os.listdir("/proc/%d/fd" % self.pid):
                    try:
                        if os.readlink("/proc/%d/fd/%s" % (self.pid, fd)) == self.path:
                            self.fd = fd
                            break
                    except OSError:
                        continue
            if self.fd is None:
                return None
            with open("/proc/%d/fdinfo/%s" % (self.pid, self.fd)) as f:
                for text in f:
                    if text.startswith("pos:"):
                        pos = int(text.split()[1])
                        return max(0, (pos - self.header_bytes) // self.line_bytes)
        except OSError:
            self.fd = None
        return None


def recording_cells(values):
    return ";".join(values) + ";\n"


def recording_name(start):
    """The file name of a recording that starts at `start` (seconds since the epoch, UTC)."""
    return time.strftime("Bench_%Y-%m-%d %H.%M.%S.000_a.csv", time.gmtime(start))


def recording_header(channels, date):
    """The eight header rows of a recording of numeric channels C000, C001, ..."""
    cells = recording_cells
    return "".join([
        "Date;" + cells([date] * channels),
        "Axis;" + cells(["X"] * channels),
        "Key;" + cells(["C%03d" % c for c in range(channels)]),
        "Unit;" + cells(["mm"] * channels),
        "Name;" + cells(["Channel %d" % c for c in range(channels)]),
        "Type;" + cells(["double"] * channels),
        "Description;" + cells(["Bench channel %d" % c for c in range(channels)]),
        "Source;" + cells(["Bench"] * channels),
    ])
