// The sink receives what syslog(3) sends, from this process and from
// programs it starts, and leaves /dev/log as it found it.
#include "syslogsink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

using kovra::test::SyslogSink;

namespace {

bool DevLogExists()
{
    struct stat st {};
    return lstat("/dev/log", &st) == 0;
}

TEST(SyslogSink, ReceivesLinesOfThisProcessAndOfProgramsItStarts)
{
    SyslogSink sink;
    if (!sink.Ready())
        GTEST_SKIP() << sink.WhyNot();

    syslog(LOG_NOTICE, "sink test %d", 42);
    ASSERT_EQ(std::system("logger -t sinkchild 'from a child'"), 0);

    const auto own = sink.LinesWith("sink test 42");
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].front(), '<');  // "<priority>" as a logger receives it
    const auto child = sink.LinesWith("sinkchild");
    ASSERT_EQ(child.size(), 1u);
    EXPECT_NE(child[0].find("from a child"), std::string::npos);
}

TEST(SyslogSink, LeavesDevLogAsItWas)
{
    const bool before = DevLogExists();
    {
        SyslogSink sink;
        if (!sink.Ready())
            GTEST_SKIP() << sink.WhyNot();
        EXPECT_TRUE(DevLogExists());
    }
    EXPECT_EQ(DevLogExists(), before);
}

// Programs started beside a sink open pseudo-terminals as anywhere else
// (where the sink serves in a /dev of its own too).
TEST(SyslogSink, LeavesPseudoTerminalsToOpen)
{
    SyslogSink sink;
    if (!sink.Ready())
        GTEST_SKIP() << sink.WhyNot();
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << "posix_openpt: " << std::strerror(errno);
    EXPECT_EQ(grantpt(master), 0) << std::strerror(errno);
    EXPECT_EQ(unlockpt(master), 0) << std::strerror(errno);
    const char *name = ptsname(master);
    ASSERT_NE(name, nullptr) << std::strerror(errno);
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave, 0) << name << ": " << std::strerror(errno);
    if (slave >= 0)
        close(slave);
    close(master);
}

TEST(SyslogSink, ASecondSinkGetsTheLinesAfterTheFirstIsGone)
{
    {
        SyslogSink first;
        if (!first.Ready())
            GTEST_SKIP() << first.WhyNot();
        syslog(LOG_NOTICE, "to the first");
        ASSERT_EQ(first.LinesWith("to the first").size(), 1u);
    }
    SyslogSink second;
    syslog(LOG_NOTICE, "to the second");
    EXPECT_EQ(second.LinesWith("to the second").size(), 1u);
}

}  // namespace
