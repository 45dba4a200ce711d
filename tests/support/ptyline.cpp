/*
 * Keeps a pseudo-terminal pair standing for the box's serial line: the program writes to the
 * slave, and the test reads the master. ReadFor appends each chunk read to `received`, with a
 * record of its time and offset, which TimeOfByte searches. DecodeStream names the frames in the
 * bytes received, and BoxChannelAfter replays those names on a box model to give the resulting
 * channel.
 */
#include "ptyline.h"

#include "boxmodel.h"
#include "keyframe.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace kovra::test {

PtyLine::PtyLine()
{
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::runtime_error("posix_openpt failed");
    // ptsname returns a static buffer, so it is copied into slavePath_ at once.
    slavePath_ = ::ptsname(master_);
    slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0)
        throw std::runtime_error("cannot open " + slavePath_);
    // Raw from the start, so nothing the test writes is echoed back.
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyLine::~PtyLine()
{
    ::close(slave_);
    ::close(master_);
}

void PtyLine::ReadFor(std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return;
        pollfd p{master_, POLLIN, 0};
        // A poll timeout or interruption just loops back, and the loop ends once no time is left.
        if (::poll(&p, 1, int(left.count())) <= 0)
            continue;
        std::array<std::uint8_t, 4096> chunk;
        const ssize_t n = ::read(master_, chunk.data(), chunk.size());
        if (n > 0) {
            // The offset is the size before the append. For example, chunks of 10 and then 4 bytes
            // give {t1, 0, 10} and {t2, 10, 4}, so TimeOfByte(12) returns t2.
            arrivals.push_back({Clock::now(), received.size(), std::size_t(n)});
            received.insert(received.end(), chunk.begin(), chunk.begin() + n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // Any error other than EAGAIN or EINTR ends the read early.
            return;
        }
    }
}

void PtyLine::WriteToPort(const Bytes &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // When the master's buffer is full, EAGAIN waits 1 ms and retries until every byte is
        // written.
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += std::size_t(n);
        else if (errno == EAGAIN)
            ::usleep(1000);
        else if (errno != EINTR)
            throw std::runtime_error("write to pty master failed");
    }
}

std::size_t PtyLine::WriteSomeToPort(const std::uint8_t *data, std::size_t size)
{
    const ssize_t n = ::write(master_, data, size);
    // Both EAGAIN and an error count as zero bytes taken.
    return n > 0 ? std::size_t(n) : 0;
}

Clock::time_point PtyLine::TimeOfByte(std::size_t offset) const
{
    for (const Arrival &a : arrivals)
        if (offset >= a.offset && offset < a.offset + a.size)
            return a.time;
    // An offset outside every arrival gives a default time point.
    return {};
}

std::vector<std::string> DecodeStream(const Bytes &bytes)
{
    framedecoder::FrameDecoder decoder;
    std::vector<framedecoder::FrameResult> results = decoder.Feed(bytes);
    // Flush yields results for bytes left over after Feed, such as an unfinished last frame.
    for (framedecoder::FrameResult &r : decoder.Flush())
        results.push_back(std::move(r));
    std::vector<std::string> keys;
    for (const framedecoder::FrameResult &r : results)
        keys.push_back(r.valid ? std::string(r.key.name) : "bad: " + r.error);
    return keys;
}

int BoxChannelAfter(int channel, const std::vector<std::string> &keys)
{
    boxmodel::Box box(channel);
    for (const std::string &key : keys) {
        // What is not a key of the table ("bad: ...") never reached the box as one.
        const auto row = std::ranges::find(kovra::kKeyRows, key, &kovra::KeyRow::name);
        if (row != kovra::kKeyRows.end())
            box.Press(row->code);
    }
    return int(box.Channel());
}

}  // namespace kovra::test
