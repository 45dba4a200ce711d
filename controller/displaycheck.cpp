/*
 * Finds out whether any Qt platform this process would try can reach its display before a window
 * is opened. WindowSystemProblem takes the platforms in PlatformsToTry's order. For each, it
 * checks that a plug-in of that name is installed, then, for xcb and wayland, connects to the
 * display's socket, sends a minimal opening message and counts any byte of answer as a live
 * server. Each check has a single deadline that bounds the connect, the send and the wait
 * together. The first platform with no problem ends the search with an empty text; otherwise every
 * platform's reason is joined into one message.
 */
#include "displaycheck.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QPluginLoader>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kovra {
namespace {

using Clock = std::chrono::steady_clock;

QString Failed(const char *call, const QString &what, int error)
{
    return QStringLiteral("%1 %2: %3").arg(QLatin1StringView(call), what, QString::fromLocal8Bit(strerror(error)));
}

// Clamped at 0, so that a passed deadline makes poll return at once; a negative timeout would make
// it wait forever.
int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// A connected stream socket, or -1 with `why` set.
int ConnectWithin(const sockaddr *address, socklen_t length, const QString &what, Clock::time_point deadline,
                  QString &why)
{
    // Non-blocking, so connect returns EINPROGRESS instead of waiting, and poll below bounds the
    // wait by the deadline.
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = Failed("socket", what, errno);
        return -1;
    }
    // A local server busy with other connections refuses at once (EAGAIN:
    // its queue is full) rather than making us wait: asked again until the
    // deadline.
    int connected = 0;
    while ((connected = ::connect(fd, address, length)) < 0 && errno == EAGAIN && Clock::now() < deadline)
        ::poll(nullptr, 0, 10);
    // A Unix socket connect often completes at once.
    if (connected == 0)
        return fd;
    // The loop ended at the deadline while the server still refused with EAGAIN.
    if (errno == EAGAIN) {
        why = QStringLiteral("connect %1: no answer within the time").arg(what);
        ::close(fd);
        return -1;
    }
    if (errno != EINPROGRESS) {
        why = Failed("connect", what, errno);
        ::close(fd);
        return -1;
    }
    pollfd ready{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&ready, 1, MsLeft(deadline)) != 1) {
        why = QStringLiteral("connect %1: no answer within the time").arg(what);
        ::close(fd);
        return -1;
    }
    // Once the socket is writable, SO_ERROR holds the result of the connect: 0 means connected.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0 || error != 0) {
        why = Failed("connect", what, error ? error : errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` and waits for the first byte of any answer. Closes `fd`.
QString AwaitAnswer(int fd, QByteArrayView request, const QString &what, int timeoutMs, Clock::time_point deadline)
{
    QString why;
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    if (::send(fd, request.data(), std::size_t(request.size()), MSG_NOSIGNAL) != ssize_t(request.size())) {
        why = Failed("send", what, errno);
    } else {
        pollfd ready{fd, POLLIN, 0};
        char byte = 0;
        // Any first byte counts, whatever the server says in it: an answer at all shows a live
        // server.
        if (::poll(&ready, 1, MsLeft(deadline)) != 1)
            why = QStringLiteral("%1 does not answer within %2 ms").arg(what).arg(timeoutMs);
        else if (::recv(fd, &byte, 1, 0) != 1)
            why = QStringLiteral("%1 closed the connection without an answer").arg(what);
    }
    ::close(fd);
    return why;
}

QString UnixSocketProblem(const QByteArray &path, bool abstract, const QString &what, QByteArrayView request,
                          int timeoutMs, Clock::time_point deadline)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays zero from the {} initializer, so an abstract name lands one byte after it.
    const qsizetype offset = abstract ? 1 : 0;  // an abstract name starts with a zero byte
    if (path.size() + offset >= qsizetype(sizeof address.sun_path))
        return QStringLiteral("%1: socket path too long").arg(what);
    std::memcpy(address.sun_path + offset, path.constData(), std::size_t(path.size()));
    // An abstract name's length covers its bytes only; a file path's adds its terminating zero.
    // For "/tmp/.X11-unix/X0" (17 bytes) both come to offsetof + 18.
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + std::size_t(offset + path.size()) + (abstract ? 0 : 1));
    QString why;
    const int fd = ConnectWithin(reinterpret_cast<const sockaddr *>(&address), length, what, deadline, why);
    return fd < 0 ? why : AwaitAnswer(fd, request, what, timeoutMs, deadline);
}

// The X11 connection setup with no authorization: byte order 'l'
// (least significant byte first), protocol 11.0, empty name and data.
constexpr char kX11Setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

QStringList PlatformsToTry(const QString &qpaPlatform, bool waylandDisplay, const QString &sessionType)
{
    QStringList names;
    if (!qpaPlatform.isEmpty()) {
        for (const QString &entry : qpaPlatform.split(u';', Qt::SkipEmptyParts))
            if (const QString name = entry.section(u':', 0, 0).toLower(); !name.isEmpty())
                names << name;
        return names;
    }
    if (waylandDisplay || sessionType == u"wayland")
        names << QStringLiteral("wayland");
    // xcb, the default, comes last in any case; first for a display alone.
    names << QStringLiteral("xcb");
    return names;
}

QStringList InstalledPlatforms()
{
    QStringList folders;
    if (const QString own = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH"); !own.isEmpty())
        folders << own;
    for (const QString &path : qEnvironmentVariable("QT_PLUGIN_PATH").split(u':', Qt::SkipEmptyParts))
        folders << path + QStringLiteral("/platforms");
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms");
    QStringList keys;
    for (const QString &folder : folders) {
        for (const QString &file : QDir(folder).entryList({QStringLiteral("*.so")}, QDir::Files)) {
            const QJsonObject meta = QPluginLoader(folder + u'/' + file).metaData();
            if (!meta.value(u"IID").toString().startsWith(u"org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface"))
                continue;
            for (const QJsonValue key : meta.value(u"MetaData").toObject().value(u"Keys").toArray())
                keys << key.toString().toLower();
        }
    }
    keys.removeDuplicates();
    keys.sort();
    return keys;
}

QString X11DisplayProblem(const QString &display, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const qsizetype colon = display.lastIndexOf(u':');
    const QString host = colon < 0 ? QString() : display.left(colon);
    const QString number = colon < 0 ? QString() : display.mid(colon + 1).section(u'.', 0, 0);
    bool numeric = false;
    const int n = number.toInt(&numeric);
    // Also reached by a DISPLAY with no colon, or by one with nothing after it, since an empty
    // number does not parse.
    if (!numeric || n < 0)
        return QStringLiteral("DISPLAY %1 names no X display").arg(display);
    const QString what = QStringLiteral("the X display %1").arg(display);
    if (host.isEmpty() || host == u"unix") {
        // The server's abstract socket first, as X clients do, then its file.
        const QByteArray path = "/tmp/.X11-unix/X" + QByteArray::number(n);
        const QString viaAbstract =
            UnixSocketProblem(path, true, what, QByteArrayView(kX11Setup, sizeof kX11Setup), timeoutMs, deadline);
        // Only a failure to connect moves on to the file socket; an abstract socket that connects
        // but stays silent is reported as it is.
        if (viaAbstract.isEmpty() || !viaAbstract.startsWith(u"connect"))
            return viaAbstract;
        const QString viaFile =
            UnixSocketProblem(path, false, what, QByteArrayView(kX11Setup, sizeof kX11Setup), timeoutMs, deadline);
        // The message names the file path and keeps only the last ": "-separated part of the
        // reason, the system's error text.
        return viaFile.startsWith(u"connect") ? QStringLiteral("%1 does not answer: connect %2: %3")
                                                    .arg(what, QString::fromLatin1(path), viaFile.section(QStringLiteral(": "), -1))
                                              : viaFile;
    }
    if (host.startsWith(u'/'))
        return {};  // a socket path of its own (rare on Linux): not checked
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // With AI_NUMERICHOST only numeric addresses parse, so "localhost" is mapped by hand and any
    // other name returns no problem.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const QByteArray address = host == u"localhost" ? QByteArray("127.0.0.1") : host.toLatin1();
    // X display n listens on TCP port 6000 + n: ":2" on a remote host is port 6002.
    const QByteArray port = QByteArray::number(6000 + n);
    if (::getaddrinfo(address.constData(), port.constData(), &hints, &found) != 0)
        return {};  // a name: not looked up
    QString why;
    // Only the first address getaddrinfo returns is tried.
    const int fd = ConnectWithin(found->ai_addr, found->ai_addrlen, what, deadline, why);
    ::freeaddrinfo(found);
    return fd < 0 ? why : AwaitAnswer(fd, QByteArrayView(kX11Setup, sizeof kX11Setup), what, timeoutMs, deadline);
}

QString WaylandDisplayProblem(const QString &path, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // wl_display@1.sync(new wl_callback@2): object, size << 16 | opcode, new id;
    // in the host's byte order, as the protocol has it.
    const quint32 sync[3] = {1, 12u << 16, 2};
    return UnixSocketProblem(QFile::encodeName(path), false, QStringLiteral("the Wayland display %1").arg(path),
                             QByteArrayView(reinterpret_cast<const char *>(sync), sizeof sync), timeoutMs, deadline);
}

QString WaylandSocketPath(QString &why)
{
    // An unset WAYLAND_DISPLAY means "wayland-0", as Wayland clients take it; an absolute name is
    // the socket path itself.
    QString name = qEnvironmentVariable("WAYLAND_DISPLAY");
    if (name.isEmpty())
        name = QStringLiteral("wayland-0");
    if (name.startsWith(u'/'))
        return name;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty()) {
        why = QStringLiteral("XDG_RUNTIME_DIR is not set, so WAYLAND_DISPLAY %1 names no socket").arg(name);
        return {};
    }
    return runtime + u'/' + name;
}

bool NeedsNamedDisplay(QStringView platform)
{
    // An empty name counts as needing a display, as do xcb and every wayland variant.
    return platform.isEmpty() || platform == u"xcb" || platform.startsWith(u"wayland");
}

bool DisplayNamed()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

namespace {

QStringList PlatformsToTryHere()
{
    // These are the same environment variables Qt's platform choice reads, so the check follows
    // the order Qt will try.
    return PlatformsToTry(qEnvironmentVariable("QT_QPA_PLATFORM"), !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"),
                          qEnvironmentVariable("XDG_SESSION_TYPE"));
}

}  // namespace

bool NoDisplayNamed()
{
    const QStringList platforms = PlatformsToTryHere();
    // True only when neither DISPLAY nor WAYLAND_DISPLAY is set and every platform to try needs
    // one; a platform such as offscreen makes it false.
    return !DisplayNamed() && std::all_of(platforms.begin(), platforms.end(), [](const QString &platform) {
        return NeedsNamedDisplay(platform);
    });
}

QString WindowSystemProblem(int timeoutMs)
{
    const QStringList platforms = PlatformsToTryHere();
    const QStringList installed = InstalledPlatforms();
    QStringList problems;
    for (const QString &platform : platforms) {
        QString why;
        // When no plug-in list could be read, the installed check is skipped rather than held
        // against every platform.
        if (!installed.isEmpty() && !installed.contains(platform)) {
            why = QStringLiteral("no Qt platform plug-in of that name is installed (there are: %1)")
                      .arg(installed.join(QStringLiteral(", ")));
        } else if (platform == u"xcb") {
            const QString display = qEnvironmentVariable("DISPLAY");
            why = display.isEmpty() ? QStringLiteral("DISPLAY is not set") : X11DisplayProblem(display, timeoutMs);
        } else if (platform.startsWith(u"wayland")) {
            const QString socket = WaylandSocketPath(why);
            if (!socket.isEmpty())
                why = WaylandDisplayProblem(socket, timeoutMs);
        }
        // A platform without a check here (neither xcb nor wayland) leaves `why` empty and is
        // taken as usable at once.
        if (why.isEmpty())
            return {};
        problems << QStringLiteral("platform \"%1\": %2").arg(platform, why);
    }
    return problems.join(QStringLiteral("; "));
}

}  // namespace kovra
