// The program's message box: shared by the keypad window and the message
// program a tuning run on a display starts for a failure.
#pragma once

#include <QString>

#include <memory>

class QMessageBox;
class QWidget;

namespace kovra {

// Modal, OK only, no icon, the program's title as its caption, the text and
// under it the detail, as plain text.
std::unique_ptr<QMessageBox> MessageBoxFor(const QString &text, QWidget *parent = nullptr,
                                           const QString &detail = {});

}  // namespace kovra
