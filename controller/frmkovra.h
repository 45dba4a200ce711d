// frmKOVRA: the keypad window over a RemoteControl.
//
// Its buttons press keys, its port box changes the port and its Exit button
// and frame end the program; what they do is its KeypadControl's and the
// RemoteControl's. It shows
// the control's messages as modal boxes and greys the keypad out when the
// control says so. A tuning run builds no window.
#pragma once

#include "messagebox.h"
#include "messageroute.h"

#include <QList>

#include <QWidget>

class QCloseEvent;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kovra {

class KeypadControl;
class RemoteControl;

class frmKOVRA : public QWidget {
    Q_OBJECT
public:
    // `control` must outlive the window.
    explicit frmKOVRA(RemoteControl &control, QWidget *parent = nullptr);
    ~frmKOVRA() override;

    // Runs the control's start-up without a channel, then shows the window.
    void StartUp();

protected:
    // Closing the window through its frame ends the program like Exit.
    void closeEvent(QCloseEvent *event) override;

private:
    // The buttons, the port box and the labels, where the form has them.
    void MakeControls();
    void FollowTabIndices();
    void Wire();
    void DisableKeypad();
    void EnableKeypad();
    void SetKeypadEnabled(bool enabled);
    void ShowPortText(const QString &text);
    // A modal box over the window, with the detail (what to fix) under the
    // text; on the offscreen platform, two lines on standard error.
    void ShowMessage(const QString &text, const QString &detail);

    const MessageRoute route_;

    RemoteControl &control_;
    KeypadControl *keypadControl_ = nullptr;
    QPushButton *BtnExit = nullptr;
    // Btn1..Btn9, Btn0, BtnChanU, BtnChanD, BtnEnt: greyed out together.
    QList<QPushButton *> keypad_;
    QLineEdit *txtComport = nullptr;
    QLabel *LabelChan = nullptr;
    QLabel *Label1 = nullptr;
};

}  // namespace kovra
