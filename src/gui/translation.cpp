#include "gui/translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <memory>

namespace picserver {
namespace {

// The core's texts that the desktop shows, for lupdate; they are looked up at run time
// under the same context by CoreText.
[[maybe_unused]] const char* const kCoreTexts[] = {
    QT_TRANSLATE_NOOP("picserver", "岚澈软件提示"),
    QT_TRANSLATE_NOOP("picserver", "已存在一个运行中的 图片服务器 实例,需要重启该实例吗?\r\n\r\n是:重启  否:关闭当前"),
    QT_TRANSLATE_NOOP("picserver", "请输入或修改数据库连接信息"),
    QT_TRANSLATE_NOOP("picserver", "数据连接:"),
    QT_TRANSLATE_NOOP("picserver", "没有监控对象"),
};

// The program's own translation, and Qt's for the texts Qt draws itself (the boxes'
// buttons, the folder picker).
std::unique_ptr<QTranslator>& Installed() {
  static std::unique_ptr<QTranslator> translator;
  return translator;
}
std::unique_ptr<QTranslator>& InstalledQt() {
  static std::unique_ptr<QTranslator> translator;
  return translator;
}

}  // namespace

TLanguage ChooseLanguage(std::string_view setting, const QStringList& uiLanguages) {
  if (setting == "zh") return TLanguage::Chinese;
  if (setting == "en") return TLanguage::English;
  for (const QString& language : uiLanguages) {
    if (language.startsWith("zh", Qt::CaseInsensitive)) return TLanguage::Chinese;
    if (language.startsWith("en", Qt::CaseInsensitive)) return TLanguage::English;
  }
  return TLanguage::Chinese;
}

bool InstallTranslation(QCoreApplication& app, TLanguage language) {
  auto& translator = Installed();
  if (translator) app.removeTranslator(translator.get());
  translator.reset();
  auto& qt = InstalledQt();
  if (qt) app.removeTranslator(qt.get());
  qt.reset();
  if (language == TLanguage::Chinese) {
    // Qt's texts are English; Debian's qt6-translations-l10n has them in Chinese. Without
    // it the buttons stay English and the rest is unchanged.
    auto chinese = std::make_unique<QTranslator>();
    if (chinese->load("qtbase_zh_CN", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      app.installTranslator(chinese.get());
      qt = std::move(chinese);
    }
    return true;
  }
  auto english = std::make_unique<QTranslator>();
  if (!english->load(":/i18n/picserver_en.qm")) return false;
  app.installTranslator(english.get());
  translator = std::move(english);
  return true;
}

QString CoreText(std::string_view chinese) {
  const std::string text(chinese);
  return QCoreApplication::translate("picserver", text.c_str());
}

QString ProgramText(const char* chinese) { return QCoreApplication::translate("picserver", chinese); }

}  // namespace picserver
