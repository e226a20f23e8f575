// The main window, offscreen: its controls at their places, the buttons' work and captions, the
// status list, the message boxes (closed by the test), and a picture of the window against a
// reference by a tolerant comparison.
#include <QApplication>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "host/main_form.h"
#include "tests/host/host_fixture.h"

namespace KezHostTest {
namespace {

using Calls = std::vector<std::string>;

// Gives each test a fresh form over a freshly registered module, while the one application object
// serves the whole process. Tests click the real buttons, read the calls from the facade's log,
// and raise server events through `facade`.
class WindowTest : public ::testing::Test {
  protected:
    // Qt reads the platform variable when the application is built, so it is set first. argc and
    // argv are static because QApplication keeps references to them. The derived suite runs this
    // again; the static pointer then keeps the first application.
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "host_window_test";
        static char* argv[] = {name, nullptr};
        // Never destroyed: Qt must not be torn down among the exit handlers.
        static QApplication* app = new QApplication(argc, argv);
        (void)app;
        KezHost::InstallFontSubstitutes();
    }
    // The class is registered before the form is built, since the form's wrapper activates it by
    // id; the facade can be fetched only afterwards.
    void SetUp() override {
        ASSERT_EQ(apartment.Result(), S_OK);
        if (registered) {
            ASSERT_EQ(registry.RegisterTestModule(), S_OK);
        }
        FacadeLog::Get().Clear();
        form = std::make_unique<KezHost::TMainForm>(TestSettings());
        facade = FacadeLog::Get().Latest();
        form->show();
    }
    // The form goes first; the pump then delivers what its end left in the queue, before the live
    // sessions are counted.
    void TearDown() override {
        form.reset();
        apartment.Pump(0);
        FacadeLog::Get().Clear();
        EXPECT_EQ(KezHost::TKezCallSession::LiveCount(), 0u);
    }
    template <class W>
    W* Child(const char* name) {
        W* w = form->findChild<W*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QPushButton* Button(const char* name) { return Child<QPushButton>(name); }
    Calls Items() {
        Calls out;
        QListWidget* list = Child<QListWidget>("ListBoxStatus");
        for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i)->text().toStdString());
        return out;
    }
    // Clicks `button` and closes the message box it opens; its text, or "" when none opened.
    std::string ClickExpectingBox(QPushButton* button) {
        // A box run modally keeps click() from returning, so the timer that closes it must be
        // queued beforehand; it fires inside the box's own event loop.
        std::string text;
        QTimer::singleShot(0, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                text = box->text().toStdString();
                box->done(QMessageBox::Ok);
            }
        });
        button->click();
        // With no box the timer has not fired yet. It runs here, while `text` and the lambda's
        // reference to it are still valid.
        QApplication::processEvents();
        return text;
    }

    bool registered = true;
    KezTest::Apartment apartment;
    KezTest::TempRegistry registry;
    std::unique_ptr<KezHost::TMainForm> form;
    RecordingFacade* facade = nullptr;
};

TEST_F(WindowTest, ControlsAtTheirPlaces) {
    EXPECT_EQ(form->size(), QSize(923, 475));
    EXPECT_EQ(form->minimumSize(), form->maximumSize()) << "fixed size";
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(form->windowTitle().isEmpty());
    EXPECT_EQ(form->font().pixelSize(), 12);
    struct Case {
        const char* name;
        QRect geometry;
        const char* text;  // null: none to check
    };
    const Case cases[] = {
        {"GroupBoxSettings", {8, 8, 289, 89}, nullptr},
        {"LabelListenPort", {37, 38, 73, 14}, "Listen Port:"},
        {"EditListenPort", {122, 35, 121, 22}, "8060"},
        {"BtnStart", {8, 116, 289, 53}, "Start"},
        {"BtnAudioDevice", {8, 184, 289, 53}, "Connect Audio Device"},
        {"BtnAddLine", {8, 340, 289, 53}, "Add Line"},
        {"ListBoxStatus", {312, 8, 603, 385}, nullptr},
        {"BtnClearLog", {626, 414, 289, 53}, "Clear"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Looked up as a plain widget so that one table serves all kinds; of the three casts below
        // at most one succeeds and supplies the text.
        QWidget* w = Child<QWidget>(c.name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), c.geometry);
        if (!c.text) continue;
        QString text;
        if (auto* b = qobject_cast<QPushButton*>(w)) text = b->text();
        if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
        if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
        EXPECT_EQ(text, c.text);
    }
    auto* list = Child<QListWidget>("ListBoxStatus");
    EXPECT_EQ(list->font().pixelSize(), 13);
    list->addItem("a line");
    EXPECT_EQ(list->sizeHintForRow(0), 15);
}

TEST_F(WindowTest, StartStopAndTheAudioButton) {
    QPushButton* start = Button("BtnStart");
    QPushButton* audio = Button("BtnAudioDevice");
    EXPECT_EQ(ClickExpectingBox(audio), "Please start the server first.");
    EXPECT_EQ(CallTexts(), Calls{});

    start->click();
    EXPECT_EQ(start->text(), "Stop");
    EXPECT_TRUE(form->Started());
    EXPECT_EQ(Items(), (Calls{"Server is running successfully."}));

    // Connect: the dial's session is the audio device's; the server closing it puts the
    // button back by itself.
    FacadeLog::Get().SetHook([](RecordingFacade& f, DISPID d) {
        // The event is raised while a call is still running, so the form can hear of session 5
        // before the call that started it has returned.
        if (d == 34) f.OnOutgoingCall(5, "101", "", "", "");
    });
    FacadeLog::Get().Answer(Dispid("DialCallSession"), std::uint64_t{5});
    EXPECT_EQ(ClickExpectingBox(audio), "");
    EXPECT_EQ(audio->text(), "Disconnect");
    facade->OnCallSessionClosed(5, 2);
    EXPECT_EQ(audio->text(), "Connect Audio Device");

    start->click();
    EXPECT_EQ(start->text(), "Start");
    EXPECT_FALSE(form->Started());
    EXPECT_EQ(Items().back(), "Server stopped.");
    EXPECT_EQ(ClickExpectingBox(audio), "Please start the server first.") << "Stop cleared the flag";

    Button("BtnClearLog")->click();
    EXPECT_EQ(Items(), Calls{});

    // A port that is not a number starts nothing.
    Child<QLineEdit>("EditListenPort")->setText("80x");
    // The start, the dial and the stop are still in the log; without clearing it, the check for no
    // calls would fail.
    FacadeLog::Get().Clear();
    EXPECT_NE(ClickExpectingBox(start), "");
    EXPECT_EQ(CallTexts(), Calls{});
    EXPECT_EQ(start->text(), "Start");
}

TEST_F(WindowTest, AddLineRegistersTheTestLine) {
    Button("BtnAddLine")->click();
    // Empty arguments show as blanks between the commas. The login, password and address come from
    // TestSettings, and the line is added before it is registered. No start is needed first.
    EXPECT_EQ(CallTexts(),
              (Calls{"AddLine(TestLine, 0, , , line-login, line-pw-MARKED, , 127.0.0.9, 5060, 32)",
                     "RegisterLine(TestLine, 1800)"}));
    facade->OnLineRegisterTrying("TestLine");
    facade->OnLineRegisterSuccess("TestLine");
    EXPECT_EQ(Items(), (Calls{"OnLineRegisterTrying(TestLine)", "OnLineRegisterSuccess(TestLine)"}));
}

// The picture of the window (after a start and two lines) against the reference; a pixel counts
// as different beyond 64 in a channel, and at most 2 % may differ (font hinting, anti-aliasing).
TEST_F(WindowTest, LooksLikeTheReference) {
    Button("BtnStart")->click();
    facade->OnCallSessionCreated(1, 0);
    QApplication::processEvents();
    const QImage shot = form->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shot.size(), QSize(923, 475));
    // With this variable set the shot becomes the reference and is then compared with itself. The
    // size check above comes first, so a picture of the wrong size is not saved.
    if (qEnvironmentVariableIsSet("KEZ_UPDATE_REFERENCE")) {
        ASSERT_TRUE(shot.save(ReferencePicture()));
    }
    // A missing reference loads as a null image of size 0 by 0, which DifferingPixels answers with
    // -1.
    const qint64 differ = DifferingPixels(shot, QImage(ReferencePicture()));
    ASSERT_GE(differ, 0) << "missing or wrong reference " << ReferencePicture().toStdString();
    // 923 by 475 is 438425 pixels; divided by 50 in integers this gives 8768, so up to 8767 may
    // differ.
    EXPECT_LT(differ, shot.width() * shot.height() / 50) << differ << " pixels differ";
}

class UnregisteredWindowTest : public WindowTest {
  protected:
    // Set in the body since a base class member cannot be named in the initializer list; it takes
    // effect because gtest constructs the fixture before it calls SetUp.
    UnregisteredWindowTest() { registered = false; }
};

TEST_F(UnregisteredWindowTest, StartWritesTheHelpLines) {
    Button("BtnStart")->click();
    // The blank before the comma is the empty function name of the four error events; the failed
    // start then adds the status line.
    EXPECT_EQ(Items(), (Calls{"OnErrorLog(, Unable to load libKezDeridAdedED.so automation component.)",
                              "OnErrorLog(, Register it for this user, or as root for the whole machine.)",
                              "OnErrorLog(, Register the component using kez-regsvr and try again.)",
                              "OnErrorLog(, e.g. kez-regsvr --user libKezDeridAdedED.so)",
                              "Server is not running [Failed]"}));
    EXPECT_EQ(Button("BtnStart")->text(), "Start");
    // Add Line cannot reach the server: the user is told.
    EXPECT_NE(ClickExpectingBox(Button("BtnAddLine")), "");
}

}  // namespace
}  // namespace KezHostTest
