// The window on a real X server (Xvfb): shown as a top-level window of its fixed size, and its
// picture, taken from the screen, against the same reference as the offscreen picture. Skipped,
// saying so, where Xvfb is not installed.
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "host/main_form.h"
#include "tests/host/host_fixture.h"
#include "tests/interop/child_process.h"

namespace KezHostTest {
namespace {

// Stops the X server with SIGTERM so that it removes its lock file and socket; a killed
// one leaves them behind, and every later run would pass over that display number.
struct XServerStop {
    interop::ChildProcess* x;
    ~XServerStop() {
        if (x && x->Signal(SIGTERM)) x->WaitExit(5000);
    }
};

// A display of its own: the first free number from 90 on.
std::unique_ptr<interop::ChildProcess> StartXvfb(std::string& display) {
    for (int n = 90; n < 140; ++n) {
        if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
            std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            continue;
        display = ":" + std::to_string(n);
        auto x = std::make_unique<interop::ChildProcess>(
            std::vector<std::string>{"Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
            KezTest::MakeTempFolder("xvfb") + "/xvfb.out");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end && x->Running()) {
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) return x;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return nullptr;
}

TEST(HostOnXvfb, WindowOnTheScreen) {
    if (!interop::ProgramExists("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed: no screenshot on an X server";
    std::string display;
    auto xvfb = StartXvfb(display);
    ASSERT_NE(xvfb, nullptr) << "Xvfb did not start";
    XServerStop stop{xvfb.get()};
    qputenv("DISPLAY", display.c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
    int argc = 1;
    char name[] = "host_xvfb_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    KezHost::InstallFontSubstitutes();

    KezTest::Apartment apartment;
    KezTest::TempRegistry registry;
    ASSERT_EQ(registry.RegisterTestModule(), S_OK);
    FacadeLog::Get().Clear();
    {
        KezHost::TMainForm form(TestSettings());
        RecordingFacade* facade = FacadeLog::Get().Latest();
        ASSERT_NE(facade, nullptr);
        form.CenterOnScreen();
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        EXPECT_EQ(form.size(), QSize(923, 475));
        form.findChild<QPushButton*>("BtnStart")->click();
        facade->OnCallSessionCreated(1, 0);
        QTest::qWait(300);
        const QImage shot =
            form.screen()->grabWindow(form.winId()).toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(shot.size(), QSize(923, 475));
        const qint64 differ = DifferingPixels(shot, QImage(ReferencePicture()));
        ASSERT_GE(differ, 0);
        if (differ >= shot.width() * shot.height() / 50)
            shot.save(QString::fromStdString(KezTest::MakeTempFolder("xvfb-shot") + "/main_form.png"));
        EXPECT_LT(differ, shot.width() * shot.height() / 50) << differ << " pixels differ";
        form.close();
    }
    FacadeLog::Get().Clear();
    EXPECT_EQ(KezHost::TKezCallSession::LiveCount(), 0u);
}

}  // namespace
}  // namespace KezHostTest
