/*
 * Builds the demo's window and turns button clicks into calls on the server controller, whose
 * status lines come back into the list. The captions of the start and audio buttons carry state: a
 * click handler reads the caption to learn which way to switch, then changes it. Controller calls
 * made by the handlers run inside a wrapper that shows a failed call in a message box and then
 * lets the handler go on. The controller is built after the widgets, because it reports into them.
 */
#include "host/main_form.h"

#include <QCloseEvent>
#include <QFont>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <cstdio>

#include "host/debug_output.h"

namespace KezHost {

namespace {

// Shared by the code that sets a caption and the code that compares it. A caption written
// elsewhere as its own literal could stop matching, and the button would then always take the same
// branch.
constexpr const char* kStart = "Start";
constexpr const char* kStop = "Stop";
constexpr const char* kConnectAudio = "Connect Audio Device";
constexpr const char* kDisconnect = "Disconnect";

// Rows of the status list at their fixed height.
class TFixedRowDelegate final : public QStyledItemDelegate {
  public:
    TFixedRowDelegate(int height, QObject* parent) : QStyledItemDelegate(parent), m_height(height) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return QSize(QStyledItemDelegate::sizeHint(option, index).width(), m_height);
    }

  private:
    int m_height;
};

// Sizes are in pixels, not points, so the text keeps its proportion to the widgets, whose geometry
// is also fixed in pixels.
QFont PixelFont(const char* family, int pixels) {
    QFont font(QString::fromLatin1(family));
    font.setPixelSize(pixels);
    return font;
}

QPushButton* Button(QWidget* parent, const char* name, const char* text, int x, int y) {
    auto* button = new QPushButton(QString::fromLatin1(text), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(x, y, 289, 53);
    return button;
}

}  // namespace

QString MainFormTitle() {
    return "KezDeridAdedED Demo - AI Voice Agents";
}

// Qt uses a substitute when the named family is not installed. Call this before the window is
// built and its fonts are resolved.
void InstallFontSubstitutes() {
    QFont::insertSubstitution("Verdana", "DejaVu Sans");
    QFont::insertSubstitution("Calibri", "DejaVu Sans");
}

TMainForm::TMainForm(TKezDemoSettings settings, QWidget* parent) : QWidget(parent) {
    setObjectName("MainForm");
    setWindowTitle(MainFormTitle());
    // A single fixed border, the system menu and the minimise box: no maximise, no resizing.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(kClientWidth, kClientHeight);
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    setAutoFillBackground(true);
    setFont(PixelFont("Verdana", 12));

    GroupBoxSettings = new QGroupBox(this);
    GroupBoxSettings->setObjectName("GroupBoxSettings");
    GroupBoxSettings->setGeometry(8, 8, 289, 89);
    // Positions inside the group box are relative to it: the edit at 122, 35 stands at 130, 43 in
    // the window.
    LabelListenPort = new QLabel("Listen Port:", GroupBoxSettings);
    LabelListenPort->setObjectName("LabelListenPort");
    LabelListenPort->setGeometry(37, 38, 73, 14);
    EditListenPort = new QLineEdit("8060", GroupBoxSettings);
    EditListenPort->setObjectName("EditListenPort");
    EditListenPort->setGeometry(122, 35, 121, 22);

    BtnStart = Button(this, "BtnStart", kStart, 8, 116);
    BtnAudioDevice = Button(this, "BtnAudioDevice", kConnectAudio, 8, 184);
    BtnAddLine = Button(this, "BtnAddLine", "Add Line", 8, 340);

    ListBoxStatus = new QListWidget(this);
    ListBoxStatus->setObjectName("ListBoxStatus");
    ListBoxStatus->setGeometry(312, 8, 603, 385);
    ListBoxStatus->setFont(PixelFont("Calibri", 13));
    ListBoxStatus->setUniformItemSizes(true);
    ListBoxStatus->setItemDelegate(new TFixedRowDelegate(15, ListBoxStatus));

    BtnClearLog = Button(this, "BtnClearLog", "Clear", 626, 414);

    // Naming the window as the context object ends these connections with it, so the captured
    // pointer is not used afterwards.
    QObject::connect(BtnStart, &QPushButton::clicked, this, [this] { BtnStartClick(); });
    QObject::connect(BtnAudioDevice, &QPushButton::clicked, this, [this] { BtnAudioDeviceClick(); });
    QObject::connect(BtnAddLine, &QPushButton::clicked, this, [this] { BtnAddLineClick(); });
    QObject::connect(BtnClearLog, &QPushButton::clicked, this, [this] { BtnClearLogClick(); });

    // Comes last because the controller gets this window as its sink, and a status line needs
    // ListBoxStatus to exist.
    m_pKezOpenAI = std::make_unique<TKezServerOpenAI>(this, std::move(settings));
    m_bStarted = false;
}

TMainForm::~TMainForm() {
    // The controller may still write status lines while it stops: the list must be there.
    m_pKezOpenAI.reset();
}

void TMainForm::CenterOnScreen() {
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    // The frame is centred, not the client area, and move() also takes the frame's corner. In a
    // free area of 1920 by 1040 at the origin, a frame of 923 by 475 lands at 498, 282.
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

template <class Fn>
void TMainForm::Guarded(Fn&& fn) {
    // A throw skips the rest of fn, but the caller continues after Guarded as usual and gets no
    // sign of it. Other exception types pass through.
    try {
        fn();
    } catch (const TKezComError& e) {
        QMessageBox::critical(this, windowTitle(), QString::fromUtf8(e.what()));
    }
}

void TMainForm::BtnStartClick() {
    // Cleared first, so that each early return and each failed start leaves it false.
    m_bStarted = false;
    if (BtnStart->text() == QLatin1String(kStop)) {
        Guarded([this] { m_pKezOpenAI->StopServer(); });
        SetStatus("Server stopped.");
        BtnStart->setText(kStart);
        return;
    }
    bool isNumber = false;
    // Blanks around the number are accepted, so " 8060 " gives 8060. Empty text, "80a" or a number
    // too large for int ends in the message box.
    const int port = EditListenPort->text().trimmed().toInt(&isNumber);
    if (!isNumber) {
        QMessageBox::critical(this, windowTitle(),
                              QString("'%1' is not a valid integer value").arg(EditListenPort->text()));
        return;
    }
    Guarded([&] {
        if (m_pKezOpenAI->StartServer(port)) {
            m_bStarted = true;
            SetStatus("Server is running successfully.");
            BtnStart->setText(kStop);
        } else {
            SetStatus("Server is not running [Failed]");
        }
    });
}

void TMainForm::BtnAddLineClick() {
    const TKezDemoSettings& s = m_pKezOpenAI->Settings();
    Guarded([&] {
        m_pKezOpenAI->AddLine("TestLine", 0, QString(), QString(), s.TestLineAuthLogin, s.TestLineAuthPwd,
                              QString(), s.TestLineServerAddr, 5060, "32");
        m_pKezOpenAI->RegisterLine("TestLine", 1800);
    });
}

void TMainForm::BtnAudioDeviceClick() {
    // Tested before m_bStarted, so a connected device can still be disconnected after the server
    // has been stopped.
    if (BtnAudioDevice->text() == QLatin1String(kDisconnect)) {
        Guarded([this] { m_pKezOpenAI->ActivateAudioDevice(false); });
        BtnAudioDevice->setText(kConnectAudio);
        return;
    }
    if (!m_bStarted) {
        QMessageBox::information(this, windowTitle(), "Please start the server first.");
        return;
    }
    Guarded([this] { m_pKezOpenAI->ActivateAudioDevice(true); });
    BtnAudioDevice->setText(kDisconnect);
}

void TMainForm::SetListenPortText(const QString& text) {
    EditListenPort->setText(text);
}

void TMainForm::BtnClearLogClick() {
    ListBoxStatus->clear();
}

void TMainForm::SetStatus(const QString& sStatus) {
    // The handlers and the controller's OnSetStatus both end here. A line added to the list
    // directly would miss Redacted and StatusLine.
    ListBoxStatus->addItem(Redacted(sStatus));
    StatusLine(sStatus);
}

void TMainForm::OnSetStatus(const QString& sStatus) {
    SetStatus(sStatus);
}

void TMainForm::OnClosedAudioDeviceOpenAI() {
    // The session can end without a click; if the caption stayed, the next click would disconnect
    // instead of connecting.
    if (BtnAudioDevice->text() == QLatin1String(kDisconnect)) BtnAudioDevice->setText(kConnectAudio);
}

void TMainForm::closeEvent(QCloseEvent* event) {
    Guarded([this] { m_pKezOpenAI->StopServer(); });
    event->accept();
}

}  // namespace KezHost
