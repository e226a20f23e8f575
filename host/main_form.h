#pragma once
// `TMainForm`, the demo's one window: a fixed 923 x 475 client area from which the user starts
// and stops the agent server on a SIP listen port, adds the test line, connects the computer's
// microphone and speaker to an agent, and reads the running log of status lines (which also go
// to the standard output). The window owns the server controller and is its status sink.

#include <QWidget>
#include <memory>

#include "host/demo_settings.h"
#include "host/kez_server_openai.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace KezHost {

class TMainForm final : public QWidget, public IKezServerOpenAI {
  public:
    static constexpr int kClientWidth = 923;
    static constexpr int kClientHeight = 475;

    // Creates the controller (which binds to the agent server).
    explicit TMainForm(TKezDemoSettings settings, QWidget* parent = nullptr);
    ~TMainForm() override;

    void BtnStartClick();
    void BtnAudioDeviceClick();
    void BtnAddLineClick();
    void BtnClearLogClick();
    // Appends one line to the log; the list is never trimmed.
    void SetStatus(const QString& sStatus);

    void OnSetStatus(const QString& sStatus) override;
    void OnClosedAudioDeviceOpenAI() override;

    // The listen port's text, as the user would type it.
    void SetListenPortText(const QString& text);

    TKezServerOpenAI* Controller() const { return m_pKezOpenAI.get(); }
    bool Started() const { return m_bStarted; }
    // Places the window in the middle of its screen's free area.
    void CenterOnScreen();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // Runs a handler; a call that could not reach the server is shown to the user.
    template <class Fn>
    void Guarded(Fn&& fn);

    QGroupBox* GroupBoxSettings;
    QLabel* LabelListenPort;
    QLineEdit* EditListenPort;
    QPushButton* BtnStart;
    QPushButton* BtnAudioDevice;
    QPushButton* BtnAddLine;
    QListWidget* ListBoxStatus;
    QPushButton* BtnClearLog;

    std::unique_ptr<TKezServerOpenAI> m_pKezOpenAI;
    bool m_bStarted = false;
};

// The window's title.
QString MainFormTitle();
// Verdana and Calibri, the window's fonts, are DejaVu Sans here.
void InstallFontSubstitutes();

}  // namespace KezHost
