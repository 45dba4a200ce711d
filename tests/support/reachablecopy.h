// Test helper: a copy of one of our built programs that another user can
// start. The build tree may sit in a home folder of mode 0700 (every home on
// Debian 12 is), which that user cannot enter.
#pragma once

#include <string>

namespace kovra::test {

// The program copied into a private folder of its own under /tmp (mode
// 0755), as <folder>/bin/program, removed with everything in it when the
// copy goes away. The programs need no library of the build tree; the
// keypad's programs kovra runs from <bin>/../lib/kovra come along when the
// program has them.
class ReachableCopy {
public:
    explicit ReachableCopy(const std::string &program);
    ReachableCopy(const ReachableCopy &) = delete;
    ReachableCopy &operator=(const ReachableCopy &) = delete;
    ~ReachableCopy();

    // The copy's path; empty when it could not be made.
    const std::string &Path() const { return path_; }
    // Why not: the failing call, its argument and the system's text.
    const std::string &Error() const { return error_; }

private:
    std::string folder_, path_, error_;
};

}  // namespace kovra::test
