#pragma once
// The desktop program's language: the texts in the code are its Chinese ones, and an
// English translation (Qt Linguist, translations/picserver_en.ts, compiled into the
// program) replaces them when chosen. The log stays in Chinese either way, as the
// documentation's log lines are.

#include <QString>
#include <QStringList>

#include <string>
#include <string_view>

class QCoreApplication;

namespace picserver {

enum class TLanguage { Chinese, English };

// setting is [Server] Language of picserverd.ini or --language: "zh" or "en" choose;
// "auto" or empty follow uiLanguages (QLocale::system().uiLanguages()): the first of
// them that is Chinese or English decides, and with neither the Chinese texts stay.
TLanguage ChooseLanguage(std::string_view setting, const QStringList& uiLanguages);

// Installs the translation for language into app, replacing one installed before: for
// English the program's, for Chinese Qt's own (its buttons), when the system has it.
// Returns false when the English translation is not in the program.
bool InstallTranslation(QCoreApplication& app, TLanguage language);

// A text of the core (shell/startup.h and the like) in the chosen language; the
// translation list in translation.cpp names every such text for lupdate.
QString CoreText(std::string_view chinese);
// A text of the program outside any window class, in the chosen language.
QString ProgramText(const char* chinese);

}  // namespace picserver
