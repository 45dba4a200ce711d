#include "messagebox.h"

#include <QIcon>
#include <QMessageBox>
#include <QPushButton>

namespace kovra {

std::unique_ptr<QMessageBox> MessageBoxFor(const QString &text, QWidget *parent, const QString &detail)
{
    auto box = std::make_unique<QMessageBox>(QMessageBox::NoIcon, QStringLiteral("KOVRA"), QString(),
                                             QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);  // a port text such as <b>1 is shown as typed
    // Under the text, as plain text too (a device path may hold a "<").
    box->setText(detail.isEmpty() ? text : text + QStringLiteral("\n\n") + detail);
    box->setWindowModality(Qt::ApplicationModal);
    box->button(QMessageBox::Ok)->setIcon(QIcon());  // some styles put one on OK
    return box;
}

}  // namespace kovra
