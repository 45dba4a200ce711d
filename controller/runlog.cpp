#include "runlog.h"

#include <syslog.h>

namespace kovra {
namespace {

// Longer requests are cut; the log line must stay readable.
constexpr qsizetype kRequestShown = 64;

// A quoted text that stays on one line: \" \\ and control characters escaped.
QString Quoted(QStringView text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        if (c == u'"' || c == u'\\')
            out += u'\\' + QString(c);
        else if (c == u'\n')
            out += QStringLiteral("\\n");
        else if (c == u'\t')
            out += QStringLiteral("\\t");
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QChar(u'0'));
        else
            out += c;
    }
    return out + u'"';
}

QString DecisionName(RunLog::Decision decision)
{
    switch (decision) {
    case RunLog::Decision::ChannelUp: return QStringLiteral("channel-up");
    case RunLog::Decision::ChannelDown: return QStringLiteral("channel-down");
    case RunLog::Decision::Digits: return QStringLiteral("digits");
    case RunLog::Decision::Superseded: return QStringLiteral("superseded");
    case RunLog::Decision::Unordered: return QStringLiteral("unordered");
    case RunLog::Decision::None: break;
    }
    return QStringLiteral("none");
}

QString KeyName(const KeyEntry &entry)
{
    for (const KeyRow &row : kKeyRows) {
        if (row.code == entry[1])
            return QString::fromLatin1(row.name);
    }
    return QStringLiteral("0x%1").arg(entry[1], 2, 16, QChar(u'0'));
}

}  // namespace

RunLog::RunLog(const QString &request) : request_(request)
{
    clock_.start();
}

RunLog::~RunLog()
{
    Write();
}

void RunLog::SetRequestedChannel(qint16 channel)
{
    channel_ = channel;
}

void RunLog::SetPort(qint16 number, const QString &device)
{
    port_ = number;
    device_ = device;
}

void RunLog::SetDecision(Decision decision)
{
    decision_ = decision;
}

void RunLog::KeySent(const KeyEntry &entry)
{
    keys_ << KeyName(entry);
}

void RunLog::Failed(int number, const QString &text)
{
    failure_ = number;
    failureText_ = text;
}

QString RunLog::Line() const
{
    const auto orNone = [](const std::optional<qint16> &v) {
        return v ? QString::number(*v) : QStringLiteral("none");
    };
    QString line = QStringLiteral("request=") + Quoted(QStringView(request_).left(kRequestShown));
    if (request_.size() > kRequestShown)
        line += QStringLiteral("...");
    line += QStringLiteral(" channel=") + orNone(channel_);
    line += QStringLiteral(" decision=") + DecisionName(decision_);
    line += QStringLiteral(" keys=") + (keys_.isEmpty() ? QStringLiteral("none") : keys_.join(u','));
    line += QStringLiteral(" port=") + orNone(port_);
    line += QStringLiteral(" device=") + (device_.isEmpty() ? QStringLiteral("none") : Quoted(device_));
    line += QStringLiteral(" ms=") + QString::number(clock_.elapsed());
    if (!note_.isEmpty())
        line += QStringLiteral(" note=") + Quoted(note_);
    if (failure_ == 0)
        return line + QStringLiteral(" outcome=ok");
    return line + QStringLiteral(" outcome=failed error=") + QString::number(failure_) + QStringLiteral(" text=")
           + Quoted(failureText_);
}

void RunLog::Write()
{
    if (written_)
        return;
    written_ = true;
    const QByteArray line = Line().toUtf8();
    openlog("kovra", LOG_PID, LOG_USER);
    syslog(failure_ == 0 ? LOG_INFO : LOG_ERR, "%s", line.constData());
    closelog();
}

}  // namespace kovra
