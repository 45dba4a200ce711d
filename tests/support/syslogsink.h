// A stand-in system logger for tests: serves the real datagram socket that
// syslog(3) writes to (/dev/log), so a test reads the lines a program logs
// exactly as the system logger would receive them.
//
// The sink moves this process into a private mount namespace and serves its
// own socket at /dev/log there: bound over the real one where it leads
// somewhere, else (none, or a link to a logger that is not there) in a /dev
// of the namespace's own: a tmpfs with every other entry of the real /dev
// bound back, ptmx a link to pts/ptmx. The real logger sees nothing, and
// sinks of tests running side by side never meet. Processes started
// afterwards inherit the namespace, so their lines arrive here too. It
// needs root; Ready() says whether the sink is serving.
//
// It can also stand for a logger that is there but takes nothing: Stalled
// never reads and fills its queue first, so every sender would wait;
// Gone leaves /dev/log a socket nobody listens on (refused at once).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovra::test {

class SyslogSink {
public:
    enum class Logger { Reading, Stalled, Gone };

    explicit SyslogSink(Logger logger = Logger::Reading);
    ~SyslogSink();
    SyslogSink(const SyslogSink &) = delete;
    SyslogSink &operator=(const SyslogSink &) = delete;

    // Serving; when not, WhyNot() says why (for a skip message).
    bool Ready() const { return ready_; }
    const std::string &WhyNot() const { return whyNot_; }

    // Every datagram received since construction or clear(), as sent:
    // "<priority>Mmm dd hh:mm:ss ident[pid]: message". Waits up to `timeout`
    // until there are at least `atLeast` of them.
    std::vector<std::string> Lines(std::size_t atLeast = 1,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // The lines whose text contains `needle`, waiting as Lines() does until
    // there are at least `atLeast` such lines.
    std::vector<std::string> LinesWith(const std::string &needle, std::size_t atLeast = 1,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

    void Clear();

private:
    // Reads every datagram as it comes: a socket's queue holds only a few
    // (net.unix.max_dgram_qlen), and a full one blocks every sender.
    void StartReceiving();
    void ReceiveAll();
    // Sends to /dev/log until a new sender would have to wait.
    bool FillQueue();

    int socket_ = -1;
    bool ready_ = false;
    std::vector<int> fillers_;  // senders whose datagrams fill the queue
    // Serves a socket of its own at /dev/log, in a /dev of its own where
    // there is no /dev/log to bind over.
    bool ServeDevLog();
    bool MountOwnDev();

    bool mountedLog_ = false;   // bound over the real /dev/log
    bool mountedDev_ = false;   // a /dev of its own
    std::string directory_;     // holds the socket while it is mounted
    std::string whyNot_;
    int stopPipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> received_;
    std::thread receiver_;
};

}  // namespace kovra::test
