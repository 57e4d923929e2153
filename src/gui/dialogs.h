#pragma once
// Every box the desktop program shows goes through a TDialogProvider, so that tests
// answer them in place of an operator and no test ever blocks on a modal box.
// All calls belong to the GUI thread.

#include <QMessageBox>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

class QWidget;

namespace picserver {

class TDialogProvider {
 public:
  virtual ~TDialogProvider() = default;

  // Every message box carries the caption "岚澈软件提示".
  // A modal question; returns the button pressed (the escape button, No or Cancel, when
  // the box was closed otherwise). topMost keeps it above all other windows.
  virtual QMessageBox::StandardButton Ask(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                          QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton defaultButton, bool topMost = false) = 0;
  // The standard error box for an operator action that failed: the error's text.
  virtual void ShowError(QWidget* parent, const QString& text) = 0;
  // An information box with an OK button.
  virtual void ShowMessage(QWidget* parent, const QString& text) = 0;
  // A modal one-line input box: the edited text on OK, initial on Cancel.
  virtual QString InputText(QWidget* parent, const QString& caption, const QString& prompt, const QString& initial) = 0;
  // A folder picker; the chosen folder (native form, no trailing separator needed), or
  // nothing when the operator cancelled.
  virtual std::optional<QString> PickFolder(QWidget* parent, const QString& title, const QString& startDir) = 0;
  // A box that does not block the caller; while one with the same text is open, no
  // second one is shown.
  virtual void Notify(const QString& text) = 0;
};

// The real boxes: QMessageBox, QInputDialog and QFileDialog.
class TQtDialogProvider : public TDialogProvider {
 public:
  ~TQtDialogProvider() override;
  QMessageBox::StandardButton Ask(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                  QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton,
                                  bool topMost) override;
  void ShowError(QWidget* parent, const QString& text) override;
  void ShowMessage(QWidget* parent, const QString& text) override;
  QString InputText(QWidget* parent, const QString& caption, const QString& prompt, const QString& initial) override;
  std::optional<QString> PickFolder(QWidget* parent, const QString& title, const QString& startDir) override;
  void Notify(const QString& text) override;

  // Texts whose non-blocking box is open now.
  const QSet<QString>& OpenNotifications() const { return FOpenNotifications; }

 private:
  QSet<QString> FOpenNotifications;
  // Shared with the open boxes' close handlers, which may run after this provider is gone.
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

}  // namespace picserver
