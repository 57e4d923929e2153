/*
 * Shows the program's boxes with Qt's own dialogs. The modal ones run a nested event loop and hand
 * the operator's answer back to the caller, while Notify returns at once and leaves its box to
 * delete itself. The set of open texts and the FAlive flag connect such a box to the provider
 * after the call has ended.
 */
#include "gui/dialogs.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QPushButton>

#include "gui/translation.h"
#include "shell/startup.h"

namespace picserver {
namespace {

QString Caption() { return CoreText(kMessageCaption); }

}  // namespace

// Closures of boxes still open share this flag; clearing it keeps them away from
// FOpenNotifications once that is gone.
TQtDialogProvider::~TQtDialogProvider() { *FAlive = false; }

QMessageBox::StandardButton TQtDialogProvider::Ask(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                                   QMessageBox::StandardButtons buttons,
                                                   QMessageBox::StandardButton defaultButton, bool topMost) {
  QMessageBox box(icon, Caption(), text, buttons, parent);
  box.setDefaultButton(defaultButton);
  if (topMost) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  box.exec();
  return box.standardButton(box.clickedButton());
}

void TQtDialogProvider::ShowError(QWidget* parent, const QString& text) {
  QMessageBox::critical(parent, Caption(), text);
}

void TQtDialogProvider::ShowMessage(QWidget* parent, const QString& text) {
  QMessageBox::information(parent, Caption(), text);
}

QString TQtDialogProvider::InputText(QWidget* parent, const QString& caption, const QString& prompt,
                                     const QString& initial) {
  bool ok = false;
  QString text = QInputDialog::getText(parent, caption, prompt, QLineEdit::Normal, initial, &ok);
  // ok tells Cancel apart from an empty text confirmed with OK, which is returned as empty.
  return ok ? text : initial;
}

std::optional<QString> TQtDialogProvider::PickFolder(QWidget* parent, const QString& title, const QString& startDir) {
  QFileDialog dialog(parent, title, startDir);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setFilter(dialog.filter() | QDir::Hidden);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return QDir::toNativeSeparators(dialog.selectedFiles().first());
}

void TQtDialogProvider::Notify(const QString& text) {
  // The text is the key; it leaves the set when its box is destroyed.
  if (FOpenNotifications.contains(text)) return;
  auto* box = new QMessageBox(QMessageBox::Information, Caption(), text, QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  FOpenNotifications.insert(text);
  // WA_DeleteOnClose defers the deletion to the event loop, so the text stays blocked for a moment
  // after closing.
  QObject::connect(box, &QObject::destroyed, [this, alive = FAlive, text] {
    if (*alive) FOpenNotifications.remove(text);
  });
  box->show();
}

}  // namespace picserver
