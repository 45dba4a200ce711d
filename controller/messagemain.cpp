// kovra-message TEXT DETAIL [TEXT DETAIL ...]: the message boxes of a tuning
// run that failed on a display, one after the other (an empty DETAIL: none).
// The run starts it apart from itself and does not wait for it: where
// KOVRA_MESSAGE_SHOWN_FD names a descriptor, one byte there says that the
// first box is up (messageprogram.h). Ends 0 once the last box is closed; 3 where no box can be
// shown (no display that answers, a platform that cannot start), so that
// the run prints the messages instead.
#include "displaycheck.h"
#include "escapedtext.h"
#include "messagebox.h"
#include "messageprogram.h"
#include "messageroute.h"

#include <QApplication>
#include <QMessageBox>
#include <QWindow>

#include <unistd.h>

namespace {

constexpr int kNotShown = 3;

// Says once, on the run's descriptor, that a box is on the screen.
class ShownSignal : public QObject {
public:
    explicit ShownSignal(int fd) : fd_(fd) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (fd_ >= 0 && event->type() == QEvent::Expose && static_cast<QWindow *>(watched)->isExposed()) {
            (void)!::write(fd_, "1", 1);
            ::close(fd_);
            fd_ = -1;
        }
        return false;
    }

private:
    int fd_;
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argc % 2 == 0)
        return 2;
    bool named = false;
    const int shownFd = qEnvironmentVariableIntValue(kovra::kShownFdVariable, &named);
    // What would abort Qt or hold it for good is found out first.
    if (!kovra::WindowSystemProblem().isEmpty())
        return kNotShown;
    kovra::RouteQtMessages();
    kovra::RefuseOnQtFatal([](const QString &) {}, kNotShown);
    int qtArgc = 1;  // the texts are no Qt options
    QApplication app(qtArgc, argv);
    kovra::ReleaseQtMessages();
    if (kovra::RouteMessages(QGuiApplication::platformName(), kovra::DisplayNamed()) != kovra::MessageRoute::Box
        || QGuiApplication::screens().isEmpty())
        return kNotShown;
    ShownSignal shown(named ? shownFd : -1);
    for (int i = 1; i + 1 < argc; i += 2) {
        const auto box = kovra::MessageBoxFor(kovra::TextFromBytes(argv[i]), nullptr, kovra::TextFromBytes(argv[i + 1]));
        box->winId();  // makes its window, to be watched before it is shown
        box->windowHandle()->installEventFilter(&shown);
        box->exec();
    }
    return 0;
}
