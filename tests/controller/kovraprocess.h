// Test helper: runs the built kovra as a process, headless, with its
// settings in a given directory, while reading the pseudo-terminal line that
// stands for the box.
#pragma once

#include "ptyline.h"

#include <string>
#include <vector>

namespace kovra::test {

struct KovraProcess {
    int pid = -1;
    int exitStatus = -1;  // -1: killed by a signal or by the hang guard
    bool timedOut = false;
    std::string out, err;  // standard output and error
};

// Runs `args` with XDG_CONFIG_HOME set to `configHome` and no display,
// reading `line` until the program has ended (at most 20 s: a hang).
KovraProcess RunKovra(const std::vector<std::string> &args, const std::string &configHome, PtyLine &line);

}  // namespace kovra::test
