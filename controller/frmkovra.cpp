#include "frmkovra.h"

#include "boxsettings.h"
#include "displaycheck.h"
#include "keyframe.h"
#include "keypadcontrol.h"
#include "remotecontrol.h"
#include "settingsfile.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <limits>
#include <optional>

namespace kovra {
namespace {

const QString kCaption = QStringLiteral("KOVRA Remote Control Ver 1.0");

// Layout is given in twips; 15 twips make one pixel at 96 dpi.
QRect Twips(int left, int top, int width, int height)
{
    return QRect(left / 15, top / 15, width / 15, height / 15);
}

// Every button, in the order of the original form. A keypad button is
// greyed out with the keypad; one that presses no key (Ent) is passed by
// Tab.
struct ButtonRow {
    const char *name;
    const char *caption;
    QRect geometry;
    int tabIndex;
    bool keypad;
    std::optional<KeyEntry> key;  // none: the button sends nothing
};
const ButtonRow kButtons[] = {
    {"BtnExit", "E&xit", Twips(360, 1200, 1335, 495), 16, false, std::nullopt},
    {"BtnChanD", "-", Twips(3960, 1440, 375, 495), 15, true, KeyEntryNamed("KeyChanDown")},
    {"BtnChanU", "+", Twips(3960, 360, 375, 495), 14, true, KeyEntryNamed("KeyChanUp")},
    {"BtnEnt", "&Ent", Twips(3240, 1680, 375, 375), 12, true, std::nullopt},
    {"Btn0", "&0", Twips(2760, 1680, 375, 375), 11, true, KeyEntryNamed("Key0")},
    {"Btn9", "&9", Twips(3240, 1200, 375, 375), 10, true, KeyEntryNamed("Key9")},
    {"Btn8", "&8", Twips(2760, 1200, 375, 375), 9, true, KeyEntryNamed("Key8")},
    {"Btn7", "&7", Twips(2280, 1200, 375, 375), 8, true, KeyEntryNamed("Key7")},
    {"Btn6", "&6", Twips(3240, 720, 375, 375), 7, true, KeyEntryNamed("Key6")},
    {"Btn5", "&5", Twips(2760, 720, 375, 375), 6, true, KeyEntryNamed("Key5")},
    {"Btn4", "&4", Twips(2280, 720, 375, 375), 5, true, KeyEntryNamed("Key4")},
    {"Btn2", "&2", Twips(2760, 240, 375, 375), 4, true, KeyEntryNamed("Key2")},
    {"Btn3", "&3", Twips(3240, 240, 375, 375), 3, true, KeyEntryNamed("Key3")},
    {"Btn1", "&1", Twips(2280, 240, 375, 375), 2, true, KeyEntryNamed("Key1")},
};

}  // namespace

frmKOVRA::frmKOVRA(RemoteControl &control, QWidget *parent)
    : QWidget(parent),
      route_(RouteMessages(QGuiApplication::platformName(), DisplayNamed())),
      control_(control),
      keypadControl_(new KeypadControl(control, this))
{
    // One window per box: its settings file tells them apart.
    const QByteArray &file = control.File().Path();
    setWindowTitle(file == DefaultSettingsPath()
                       ? kCaption
                       : kCaption + QStringLiteral(" - ") + DisplayName(file.sliced(file.lastIndexOf('/') + 1)));
    setFixedSize(4695 / 15, 2250 / 15);
    // The layout was drawn for an 8-point dialog font; the toolkit's 9-point
    // default would cut "Comm Port" and crowd "Ent".
    QFont dialogFont = font();
    dialogFont.setPointSize(8);
    setFont(dialogFont);

    MakeControls();
    FollowTabIndices();
    Wire();
}

void frmKOVRA::MakeControls()
{
    for (const ButtonRow &row : kButtons) {
        auto *button = new QPushButton(QString::fromLatin1(row.caption), this);
        button->setObjectName(QString::fromLatin1(row.name));
        button->setGeometry(row.geometry);
        button->setProperty("tabIndex", row.tabIndex);
        button->setAutoDefault(false);
        if (row.keypad)
            keypad_.append(button);
        if (row.keypad && !row.key)
            button->setFocusPolicy(Qt::ClickFocus);  // sends nothing; a click still reaches it
    }
    BtnExit = findChild<QPushButton *>(QStringLiteral("BtnExit"), Qt::FindDirectChildrenOnly);

    txtComport = new QLineEdit(QString::fromLatin1(kDefaultSettingText), this);
    txtComport->setObjectName(QStringLiteral("txtComport"));
    txtComport->setGeometry(Twips(1320, 480, 375, 285));
    txtComport->setProperty("tabIndex", 1);
    txtComport->setMaxLength(std::numeric_limits<int>::max());

    LabelChan = new QLabel(QStringLiteral("Chan"), this);
    LabelChan->setObjectName(QStringLiteral("LabelChan"));
    LabelChan->setGeometry(Twips(3840, 1080, 615, 255));
    LabelChan->setProperty("tabIndex", 13);

    Label1 = new QLabel(QStringLiteral("Comm Port"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    // Reaches up to the port box (960 rather than 855), so that the whole of
    // "Comm Port" shows with the fonts Debian has.
    Label1->setGeometry(Twips(360, 480, 960, 255));
    Label1->setProperty("tabIndex", 0);
}

// Focus moves in the order of the tab indices; the labels take none.
void frmKOVRA::FollowTabIndices()
{
    QList<QWidget *> tabOrder = findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    tabOrder.removeIf([](QWidget *w) { return w->focusPolicy() == Qt::NoFocus; });
    std::ranges::sort(tabOrder, {}, [](QWidget *w) { return w->property("tabIndex").toInt(); });
    for (qsizetype i = 1; i < tabOrder.size(); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    tabOrder.first()->setFocus();  // the first stop has focus when the window shows
}

void frmKOVRA::Wire()
{
    for (const ButtonRow &row : kButtons) {
        if (row.key)
            connect(findChild<QPushButton *>(QString::fromLatin1(row.name), Qt::FindDirectChildrenOnly),
                    &QPushButton::clicked, this, [this, key = *row.key] { keypadControl_->PressKey(key); });
    }
    connect(BtnExit, &QPushButton::clicked, this, [this] { control_.EndProgram(0); });
    connect(txtComport, &QLineEdit::textChanged, keypadControl_, &KeypadControl::PortChange);
    connect(&control_, &RemoteControl::PortTextRead, this, &frmKOVRA::ShowPortText);
    connect(&control_, &RemoteControl::KeypadEnabledChanged, this,
            [this](bool enabled) { enabled ? EnableKeypad() : DisableKeypad(); });
    connect(&control_, &RemoteControl::MessageShown, this, &frmKOVRA::ShowMessage);
    connect(&control_, &RemoteControl::ProgramEnded, this, &QWidget::hide);
}

frmKOVRA::~frmKOVRA() = default;

void frmKOVRA::StartUp()
{
    keypadControl_->StartUp();
    show();
}

void frmKOVRA::SetKeypadEnabled(bool enabled)
{
    for (QPushButton *button : keypad_)
        button->setEnabled(enabled);
}

void frmKOVRA::DisableKeypad()
{
    SetKeypadEnabled(false);
}

void frmKOVRA::EnableKeypad()
{
    SetKeypadEnabled(true);
}

void frmKOVRA::ShowPortText(const QString &text)
{
    const QSignalBlocker quiet(txtComport);  // start-up's own text is no port change
    txtComport->setText(text);
}

void frmKOVRA::closeEvent(QCloseEvent *event)
{
    control_.EndProgram(0);
    event->accept();
}

void frmKOVRA::ShowMessage(const QString &text, const QString &detail)
{
    if (route_ == MessageRoute::StandardError)
        return PrintMessage(text, detail);
    MessageBoxFor(text, this, detail)->exec();
}

}  // namespace kovra
