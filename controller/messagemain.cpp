// kovra-message TEXT [DETAIL]: the modal message box of a tuning run that
// failed on a display. Ends 0 once OK is pressed; 3 where nobody could see
// the box, so that kovra prints the message instead.
#include "messagebox.h"
#include "messageroute.h"

#include <QApplication>
#include <QMessageBox>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3)
        return 2;
    int qtArgc = 1;  // the texts are no Qt options
    QApplication app(qtArgc, argv);
    if (kovra::RouteMessages(QGuiApplication::platformName(), kovra::DisplayNamed()) != kovra::MessageRoute::Box)
        return 3;
    const QString detail = argc == 3 ? QString::fromLocal8Bit(argv[2]) : QString();
    kovra::MessageBoxFor(QString::fromLocal8Bit(argv[1]), nullptr, detail)->exec();
    return 0;
}
