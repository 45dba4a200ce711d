// Texts from outside (arguments, file names, device paths, settings) as we
// show them: on standard error, in message boxes and in the log line. Shown
// raw, a control character would move a terminal's cursor, retitle its
// window or break a line in two.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace kovra {

// Bytes as text: UTF-8, with each byte that is not part of valid UTF-8 kept
// as U+DC80..U+DCFF (which valid UTF-8 never gives), so that it can be shown
// as the byte it was.
QString TextFromBytes(QByteArrayView bytes);

// The one escaping of shown texts. Escaped: line feed and tab as \n and \t,
// other C0 controls, ESC and DEL as \xNN, C1 controls (U+0080..U+009F) as
// \u00NN, a byte kept by TextFromBytes as \xNN (the byte), any other lone
// surrogate as \uNNNN; with `quotes`, " and \ as \" and \\ too.
QString Escaped(QStringView text, bool quotes);

// A text in double quotes: Escaped with quotes.
inline QString Quoted(QStringView text)
{
    return u'"' + Escaped(text, true) + u'"';
}

// A whole line of ours that holds texts from outside unquoted: its control
// characters escaped, quotes and backslashes as they are.
inline QString SafeLine(QStringView line)
{
    return Escaped(line, false);
}

// The one form of our own lines on standard error: "kovra: " and `text`
// as SafeLine, ended by a line feed; the bytes to write.
QByteArray OwnLine(const QString &text);

// A request (a channel text from outside) as our lines show it: Quoted, cut
// after 64 characters with "..." after the quote.
QString QuotedRequest(const QString &request);

}  // namespace kovra
