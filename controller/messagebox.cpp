#include "messagebox.h"

#include "escapedtext.h"

#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

namespace kovra {
namespace {

// Control characters of texts from outside escaped as on standard error;
// a box keeps its line breaks.
QString Shown(const QString &text)
{
    QStringList lines = text.split(u'\n');
    for (QString &line : lines)
        line = SafeLine(line);
    return lines.join(u'\n');
}

}  // namespace

std::unique_ptr<QMessageBox> MessageBoxFor(const QString &text, QWidget *parent, const QString &detail)
{
    auto box = std::make_unique<QMessageBox>(QMessageBox::NoIcon, QStringLiteral("KOVRA"), QString(),
                                             QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);  // a port text such as <b>1 is shown as typed
    // Under the text, as plain text too (a device path may hold a "<").
    box->setText(detail.isEmpty() ? Shown(text) : Shown(text) + QStringLiteral("\n\n") + Shown(detail));
    box->setWindowModality(Qt::ApplicationModal);
    box->button(QMessageBox::Ok)->setIcon(QIcon());  // some styles put one on OK
    return box;
}

}  // namespace kovra
