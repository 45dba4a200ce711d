/*
 * Builds the texts that tell a user how port numbers reach devices. PortOpenHelp explains one port
 * that failed to open, and PortListing renders a PortsView for --ports. SerialDevicesPresent scans
 * /sys/class/tty and /dev/serial/by-id to fill the view's devices. For each device, PortListing
 * asks PortsNaming which port numbers lead to it, either through a [Ports] entry whose canonical
 * path is that device or through the default /dev/ttyS<N-1>.
 */
#include "portlisting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <utility>

namespace kovra {
namespace {

// Appended to every help text so the user knows where to look next.
const QString kSeePorts = QStringLiteral("kovra --ports lists the ports and the serial devices present");

// The port whose default device is `device` (/dev/ttyS<N-1> is port N), or 0.
int DefaultPortOf(const QString &device)
{
    static const QString kUart = QStringLiteral("/dev/ttyS");
    bool ok = false;
    // "/dev/ttyS3" gives index 3 and so port 4. "/dev/ttyS" alone fails toInt, and "/dev/ttyUSB0"
    // gives -1; both return 0.
    const int index = device.startsWith(kUart) ? device.mid(kUart.size()).toInt(&ok) : -1;
    return ok && index >= 0 ? index + 1 : 0;
}

// The ports that name `device`: by a [Ports] entry leading to it, or by
// default when there is no entry for its default number.
QString PortsNaming(const PortsView &view, const QString &device)
{
    QStringList names;
    // Entries are compared by canonical path, so an entry written as a by-id link still matches
    // the /dev path it leads to.
    for (const auto &[number, canonical] : view.entryDevices)
        if (canonical == device)
            names << QStringLiteral("port %1 ([Ports])").arg(number);
    const int byDefault = DefaultPortOf(device);
    // An entry for the default number replaces the default even when it leads elsewhere. For
    // example, /dev/ttyS1 with the entry 2=/dev/ttyUSB0 gets no default name and falls to the
    // "mapped elsewhere" text.
    if (byDefault > 0 && !view.entries.contains(byDefault))
        names << QStringLiteral("port %1 (default)").arg(byDefault);
    if (!names.isEmpty())
        return names.join(QStringLiteral(", "));
    if (byDefault > 0)
        return QStringLiteral("no port names it (port %1 is mapped elsewhere; add a [Ports] entry)").arg(byDefault);
    return QStringLiteral("no port names it (add a [Ports] entry)");
}

QString FirstLine(const QString &path)
{
    QFile file(path);
    // An unreadable file gives an empty text; trimmed drops the line's newline.
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readLine()).trimmed() : QString();
}

// "ttyUSB10" as ("ttyUSB", 10), so that ttyS2 comes before ttyS10.
std::pair<QString, int> NameOrder(const QString &name)
{
    // "ttyUSB10" stops at index 6 and gives ("ttyUSB", 10). A name with no trailing digits gives
    // toInt("") = 0.
    qsizetype digits = name.size();
    while (digits > 0 && name[digits - 1].isDigit())
        --digits;
    return {name.left(digits), name.mid(digits).toInt()};
}

// The driver behind a tty: the first device up from it whose driver is not
// the kernel's generic serial port layer (serial-base's "port" and "ctrl").
QString DriverOf(const QString &name)
{
    QString dir = QFileInfo(QStringLiteral("/sys/class/tty/%1/device").arg(name)).canonicalFilePath();
    // Climbs at most four levels and stops at the root or when a path fails to resolve. A driver
    // under /bus/serial-base/ is skipped, and the climb goes on to the parent.
    for (int up = 0; up < 4 && !dir.isEmpty() && dir != u"/"; ++up) {
        const QString driver = QFileInfo(dir + QStringLiteral("/driver")).canonicalFilePath();
        if (!driver.isEmpty() && !driver.contains(u"/bus/serial-base/"))
            return QFileInfo(driver).fileName();
        dir = QFileInfo(dir).path();
    }
    return {};
}

}  // namespace

QString PortOpenHelp(const PortOrigin &port, const QString &cause)
{
    // No cause is given here, because the problem is the number itself; the text points at
    // [Comport] in the settings file.
    if (port.device.isEmpty())
        return QStringLiteral("port %1 names no device: port numbers are 1 or more ([Comport] in %2); %3")
            .arg(port.number)
            .arg(port.settingsPath, kSeePorts);
    // arg(device, cause) fills %1 and %2 in one pass, so a % in either text is not taken as a
    // placeholder.
    const QString head = QStringLiteral("%1: %2; port %3 is that device ").arg(port.device, cause).arg(port.number);
    // The entry is shown as written in the file, so the user can find the line to change.
    if (port.entry)
        return head + QStringLiteral("by the [Ports] entry %1=%2 in %3; %4")
                          .arg(port.number)
                          .arg(*port.entry, port.settingsPath, kSeePorts);
    return head + QStringLiteral("by default (/dev/ttyS<N-1>; %1 has no [Ports] entry for %2); %3")
                      .arg(port.settingsPath)
                      .arg(port.number)
                      .arg(kSeePorts);
}

QString PortListing(const PortsView &view)
{
    // A missing settings file still lists, and the view then holds defaults.
    QString out = QStringLiteral("Settings file: %1%2\n")
                      .arg(view.settingsPath,
                           view.settingsExist ? QString() : QStringLiteral(" (not there yet: defaults apply)"));
    out += QStringLiteral("Port a run opens ([Comport]): %1\n").arg(view.comport);
    out += QStringLiteral("[Ports] entries:\n");
    if (view.entries.empty())
        out += QStringLiteral("  none: port N is /dev/ttyS<N-1>\n");
    for (const auto &[number, path] : view.entries) {
        const auto found = view.entryDevices.find(number);
        // A missing or empty canonical path prints (missing). One equal to the written path prints
        // (present). Otherwise the device it leads to is shown, e.g. 3=/dev/serial/by-id/some-name
        // prints (/dev/ttyUSB0).
        const QString device = found == view.entryDevices.end() ? QString() : found->second;
        out += QStringLiteral("  %1=%2  %3\n")
                   .arg(number)
                   .arg(path, device.isEmpty() ? QStringLiteral("(missing)") : device == path ? QStringLiteral("(present)")
                                                                                               : u'(' + device + u')');
    }
    out += QStringLiteral("Serial devices present:\n");
    if (view.devices.empty())
        out += QStringLiteral("  none found\n");
    for (const SerialDevice &device : view.devices) {
        // The by-id name and the driver are added only when known.
        QString line = QStringLiteral("  ") + device.path + QStringLiteral("  ") + PortsNaming(view, device.path);
        if (!device.byId.isEmpty())
            line += QStringLiteral("  by-id ") + device.byId;
        if (!device.driver.isEmpty())
            line += QStringLiteral("  driver ") + device.driver;
        out += line + u'\n';
    }
    return out;
}

std::vector<SerialDevice> SerialDevicesPresent()
{
    // by-id names, by the device they lead to.
    std::map<QString, QString> byId;
    const QDir ids(QStringLiteral("/dev/serial/by-id"));
    // System admits links to device nodes, which Files alone leaves out. Each link is keyed by its
    // canonical /dev path. emplace keeps the first name, in name order, for a device that has two.
    for (const QFileInfo &link : ids.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name))
        byId.emplace(link.canonicalFilePath(), link.absoluteFilePath());

    std::vector<SerialDevice> devices;
    const QDir ttys(QStringLiteral("/sys/class/tty"));
    // AllEntries is needed because the entries in /sys/class/tty are links.
    const QStringList names = ttys.entryList({QStringLiteral("ttyS*"), QStringLiteral("ttyUSB*"),
                                              QStringLiteral("ttyACM*")},
                                             QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    QStringList ordered = names;
    // Plain name order would put ttyS10 before ttyS2. The pair compares the prefix first and then
    // the number, so the families come as ttyACM, ttyS, ttyUSB, each in numeric order.
    std::ranges::sort(ordered, {}, NameOrder);
    for (const QString &name : ordered) {
        // A ttyS without a UART behind it reports type 0 (unknown).
        if (name.startsWith(u"ttyS")) {
            const QString type = FirstLine(ttys.filePath(name) + QStringLiteral("/type"));
            // An unreadable or empty type file also skips the ttyS.
            if (type.isEmpty() || type == u"0")
                continue;
        }
        const QString path = QStringLiteral("/dev/") + name;
        // A tty known to /sys without its /dev node is left out.
        if (!QFileInfo::exists(path))
            continue;
        const auto id = byId.find(path);
        // The lookup is by /dev/<name>, which matches a by-id link that resolves to that node.
        devices.push_back({path, id == byId.end() ? QString() : id->second, DriverOf(name)});
    }
    return devices;
}

}  // namespace kovra
