// The settings file (KOVRA.ini or a --config file) as the tests write it: a
// [Ports] section naming each test port's device, usually a pseudo-terminal,
// then whatever other sections the test needs.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace kovra::test {

struct PortDevice {
    int number;
    std::string device;
};

// "[Ports]", one "<number>=<device>" line per port, a blank line, then `rest`
// as given ("[Channel]\nvalue=5\n", say).
inline std::string SettingsText(const std::vector<PortDevice> &ports, const std::string &rest = {})
{
    std::string text = "[Ports]\n";
    for (const PortDevice &port : ports)
        text += std::to_string(port.number) + '=' + port.device + '\n';
    return text + '\n' + rest;
}

// Replaces the file at `path` with SettingsText(ports, rest); false when it
// could not be written.
inline bool WriteSettingsFile(const std::string &path, const std::vector<PortDevice> &ports,
                              const std::string &rest = {})
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << SettingsText(ports, rest);
    file.close();
    return !file.fail();
}

}  // namespace kovra::test
