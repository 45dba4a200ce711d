// What a headless tuning run's Qt start does, and nothing else: construct the
// application object and return. Built three ways (see CMakeLists.txt):
// QCoreApplication linked to Qt Core only; QCoreApplication with Qt Gui and
// Widgets loaded as well; QApplication on the offscreen platform.
#ifdef KOVRA_BENCH_QAPPLICATION
#include <QApplication>
#else
#include <QCoreApplication>
#endif
#ifdef KOVRA_BENCH_LINK_WIDGETS
#include <QGuiApplication>
#include <QWidget>
#endif

int main(int argc, char **argv)
{
#ifdef KOVRA_BENCH_LINK_WIDGETS
    // A use of each library, so the linker keeps them and the loader loads them.
    const void *volatile keep[] = {&QGuiApplication::staticMetaObject, &QWidget::staticMetaObject};
    (void)keep;
#endif
#ifdef KOVRA_BENCH_QAPPLICATION
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    return 0;
}
