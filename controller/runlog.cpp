/*
 * Builds a tuning run's one log line and sends it once. The setters fill a Fields record, and Line
 * renders it as space-separated key=value pairs, quoting texts and writing none for values not
 * reached. Write gives the line a syslog priority and head, then sends it or writes it to standard
 * error, depending on SendDatagram's result. The destructor calls Write, and the written_ flag
 * keeps the line from leaving twice.
 */
#include "runlog.h"

#include "escapedtext.h"
#include "processguard.h"

#include "systemlog.h"

#include <syslog.h>

namespace kovra {
namespace {

// What the line's decision says: a turn that kept the run from tuning in
// order (superseded, unordered), else how the tune went, else none.
QString DecisionText(const RunLog::Fields &fields)
{
    // A superseded or unordered turn outranks any tune recorded, since the run then never tuned in
    // order.
    if (fields.turn == TurnDecision::Superseded || fields.turn == TurnDecision::Unordered)
        return QString::fromLatin1(DecisionName(*fields.turn));
    if (!fields.tune)
        return QStringLiteral("none");
    switch (*fields.tune) {
    case TuneChoice::ChannelUp: return QStringLiteral("channel-up");
    case TuneChoice::ChannelDown: return QStringLiteral("channel-down");
    case TuneChoice::Digits: break;
    }
    // Digits, and any value outside the enum, read digits.
    return QStringLiteral("digits");
}

QString KeyName(const KeyEntry &entry)
{
    for (const KeyRow &row : kKeyRows) {
        // Matched on the entry's second element; a code not in the table shows as two hex digits,
        // so 10 gives 0x0a.
        if (row.code == entry[1])
            return QString::fromLatin1(row.name);
    }
    return QStringLiteral("0x%1").arg(entry[1], 2, 16, QChar(u'0'));
}

}  // namespace

RunLog::RunLog(const QString &request)
{
    fields_.request = request;
    // Started here, so ms counts from the log's creation to the moment Line is called.
    clock_.start();
}

RunLog::~RunLog()
{
    Write();
}

void RunLog::SetRequestedChannel(qint16 channel)
{
    fields_.channel = channel;
}

void RunLog::SetPort(qint16 number, const QString &device)
{
    fields_.port = number;
    fields_.device = device;
}

void RunLog::SetTurn(TurnDecision decision)
{
    fields_.turn = decision;
}

void RunLog::SetTune(TuneChoice choice)
{
    fields_.tune = choice;
}

void RunLog::KeySent(const KeyEntry &entry)
{
    fields_.keys << KeyName(entry);
}

void RunLog::Failed(int number, const QString &text)
{
    fields_.failure = number;
    fields_.failureText = text;
}

QString RunLog::Line(const Fields &fields, qint64 ms)
{
    const auto orNone = [](const std::optional<qint16> &v) {
        return v ? QString::number(*v) : QStringLiteral("none");
    };
    QString line = QStringLiteral("request=") + QuotedRequest(fields.request);
    line += QStringLiteral(" channel=") + orNone(fields.channel);
    line += QStringLiteral(" decision=") + DecisionText(fields);
    line += QStringLiteral(" keys=") + (fields.keys.isEmpty() ? QStringLiteral("none") : fields.keys.join(u','));
    line += QStringLiteral(" port=") + orNone(fields.port);
    line += QStringLiteral(" device=") + (fields.device.isEmpty() ? QStringLiteral("none") : Quoted(fields.device));
    line += QStringLiteral(" ms=") + QString::number(ms);
    if (!fields.note.isEmpty())
        line += QStringLiteral(" note=") + Quoted(fields.note);
    // Refused is checked first: a refused request reads refused even with a failure number set.
    if (fields.refused)
        line += QStringLiteral(" outcome=refused");
    else if (fields.failure == 0)
        line += QStringLiteral(" outcome=ok");
    else
        line += QStringLiteral(" outcome=failed error=") + QString::number(fields.failure) + QStringLiteral(" text=")
                + Quoted(fields.failureText);
    line += QStringLiteral(" settings=")
            + (fields.settingsFile.isEmpty() ? QStringLiteral("none") : Quoted(fields.settingsFile));
    if (!fields.holder.isEmpty())
        line += QStringLiteral(" holder=") + Quoted(fields.holder);
    return line;
}

void RunLog::Write()
{
    if (written_)
        return;
    // Set before sending, so a send that fails is not tried again by the destructor.
    written_ = true;
    const QByteArray line = Line().toUtf8();
    // A refused request logs as a warning, a failure as an error, anything else as info.
    const int priority = fields_.refused ? LOG_WARNING : fields_.failure == 0 ? LOG_INFO : LOG_ERR;
    char head[systemlog::kHeadSize];
    const std::size_t headLength = systemlog::FormatHeadNow(head, LOG_USER | priority, "kovra");
    int error = 0;
    if (!systemlog::SendDatagram(head, headLength, line.constData(), std::size_t(line.size()), error))
        return;
    // No logger takes it (a container, a stalled logger): the line goes
    // where a container's log collects it, if it can take it at once.
    WriteStandardError(OwnLine(QString::fromUtf8(line)));
}

}  // namespace kovra
