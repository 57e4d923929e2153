/*
 * Takes the desktop program from its command line to its exit code. RunDesktopProgram answers help
 * and wrong options first, then settles home and language, looks for another running copy,
 * prepares the home and its log, and builds the server host before the window. Questions and
 * messages go through one shared TDialogProvider, so rendering only has to swap in a provider that
 * logs and answers by itself. TGuiOperatorNotifier links the host back to this code: it queues
 * boxes on the application's thread and keeps a flag that decides whether the program ends early.
 */
#include "gui/desktop_app.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFont>
#include <QLocale>
#include <QMessageBox>
#include <QPixmap>
#include <QTabWidget>

#include <cstdlib>
#include <exception>

#include "common/logger.h"
#include "common/paths.h"
#include "common/settings_file.h"
#include "gui/dialogs.h"
#include "gui/main_window.h"
#include "gui/monitor_panel.h"
#include "gui/translation.h"
#include "platform/process.h"
#include "shell/host.h"
#include "shell/startup.h"

namespace picserver {
namespace fs = std::filesystem;
namespace {

// The length is passed along because a string_view need not end in a null character.
QString Text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// Answers every box without an operator: the default button, the initial text, no
// folder. Used when rendering, where nobody can answer.
class TUnattendedDialogs : public TDialogProvider {
 public:
  // For RunInstanceCheck the default button is No, so a rendering run that finds another copy
  // leaves it running and ends.
  QMessageBox::StandardButton Ask(QWidget*, QMessageBox::Icon, const QString& text, QMessageBox::StandardButtons,
                                  QMessageBox::StandardButton defaultButton, bool) override {
    logMessage(text.toStdString());
    return defaultButton;
  }
  void ShowError(QWidget*, const QString& text) override { logMessage(text.toStdString()); }
  void ShowMessage(QWidget*, const QString& text) override { logMessage(text.toStdString()); }
  QString InputText(QWidget*, const QString&, const QString&, const QString& initial) override { return initial; }
  std::optional<QString> PickFolder(QWidget*, const QString&, const QString&) override { return std::nullopt; }
  void Notify(const QString& text) override { logMessage(text.toStdString()); }
};

// Offscreen rendering needs no display; Qt warns without a runtime directory.
void PrepareOffscreenEnvironment() {
  // Values already in the environment win. This must run before the QApplication is constructed,
  // which is when Qt chooses its platform.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/picserver-xdg.XXXXXX";
    if (const char* dir = mkdtemp(pattern)) qputenv("XDG_RUNTIME_DIR", dir);
  }
}

}  // namespace

void PrepareApplication(QApplication& app) {
  QFont font = app.font();
  // The CJK family goes to the front and the existing families follow as fallbacks, each once.
  QStringList families{"Noto Sans CJK SC"};
  for (const QString& family : font.families())
    if (!families.contains(family)) families << family;
  font.setFamilies(families);
  app.setFont(font);
  // The end of the program hangs on the main window's Closed signal, which RunDesktopProgram
  // connects to quit; closing a box while the window is hidden must not stop the services.
  app.setQuitOnLastWindowClosed(false);
  app.setApplicationName("picserver");
  app.setApplicationDisplayName(QCoreApplication::translate("picserver", "岚澈图片服务器"));
}

// Returns false only when the operator declines to end the other copy. A skipped check, or no
// other copy found, gives true without a question.
bool RunInstanceCheck(const std::vector<std::string>& arguments, const fs::path& executable, TDialogProvider& dialogs) {
  if (SkipsInstanceCheck(arguments)) return true;
  const std::optional<std::uint32_t> other = FindRunningCopy(executable);
  if (!other) return true;
  const auto answer = dialogs.Ask(nullptr, QMessageBox::Critical, CoreText(kOtherInstanceQuestion),
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer == QMessageBox::No) return false;
  // The result is not checked: a copy that goes on holding a port makes the window fail.
  if (answer == QMessageBox::Yes) TerminateProcessById(*other);
  return true;
}

QString DatabasePromptText(const fs::path& home) {
  const std::string driver = TSettingsFile(SystemIniSpec(), home / "System.ini").String("DataBase", "Driver", "sqlite");
  QString text = QCoreApplication::translate(
      "picserver", "图片目录所在的数据库,写作 服务器:数据库(例如 127.0.0.1:RADEVEZEVOLocal)。");
  text += "\n";
  // A missing entry already became sqlite through the default above; an empty one is treated alike
  // here.
  if (driver.empty() || driver == "sqlite")
    text += QCoreApplication::translate(
        "picserver",
        "驱动 sqlite(System.ini 的 [DataBase] Driver):数据库是主目录中的文件 数据库名.db,服务器部分不用。");
  else
    text += QCoreApplication::translate(
                "picserver",
                "驱动 %1(System.ini 的 [DataBase] Driver):服务器是数据库服务器的地址,数据库是其中的数据库名;"
                "端口、用户和密码文件也在 [DataBase] 中。")
                .arg(Text(driver));
  return text + "\n\n" + CoreText(kDatabasePromptLabel);
}

// The callback gets the current setting and offers it as the initial text, so TUnattendedDialogs
// hands it back unchanged.
bool RunDesktopFirstRun(const fs::path& home, TDialogProvider& dialogs) {
  return RunFirstRunStep(home, [&](const std::string& current) {
    return dialogs.InputText(nullptr, CoreText(kDatabasePromptCaption), DatabasePromptText(home), Text(current))
        .toStdString();
  });
}

void TGuiOperatorNotifier::Notify(const std::string& text) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;  // the program is ending: nobody could read the box
  // The queued call runs when the application's thread next handles events, so the caller does not
  // wait for the box. By then its string may be gone, hence the copy of text, and the dialogs may
  // be destroyed, in which case lock gives null and the message is dropped.
  QMetaObject::invokeMethod(
      app,
      [dialogs = FDialogs, text] {
        if (auto d = dialogs.lock()) d->Notify(Text(text));
      },
      Qt::QueuedConnection);
}

void TGuiOperatorNotifier::RequestEnd() {
  // The flag, not the quit, is what endRequested tests: a request raised while the host is being
  // built comes before exec, when quit has no event loop to stop.
  FEndRequested = true;
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(
        app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

// Returns the files written, or an empty list when the directory cannot be made or any save fails;
// the caller turns that into exit code 1. Pictures saved before a failure stay on the disk.
QStringList RenderWindow(TfrmMain& window, const QString& dir) {
  QStringList written;
  if (!QDir().mkpath(dir)) return written;
  window.show();
  // The panel's first refresh ran before the services started; show them as they are.
  if (window.FMMonitor) window.FMMonitor->RefreshState();
  // The flush comes before the event pass, so that whatever it posts to the window can still
  // appear in the first picture.
  TSafeLogger::Instance().Flush();
  QCoreApplication::processEvents();
  auto save = [&](const QString& name) {
    // Events must run after each tab change, so that pending layout and updates take effect before
    // the window is grabbed.
    QCoreApplication::processEvents();
    const QString file = QDir(dir).filePath(name);
    if (!window.grab().save(file, "PNG")) return false;
    written << file;
    return true;
  };
  const int settingsTab = window.pgcSettings->currentIndex();
  const int mainTab = window.pgcMain->currentIndex();
  bool ok = save("window.png");
  // Indexes start at 0 and file names at 1: three tabs give settings-1.png to settings-3.png. The
  // first failed save ends this loop and keeps the next one from starting.
  for (int i = 0; ok && i < window.pgcSettings->count(); ++i) {
    window.pgcSettings->setCurrentIndex(i);
    ok = save(QString("settings-%1.png").arg(i + 1));
  }
  // Restored before the main tabs are pictured, so those are taken with the settings page that was
  // current at the start and not with the last one visited.
  window.pgcSettings->setCurrentIndex(settingsTab);
  for (int i = 0; ok && i < window.pgcMain->count(); ++i) {
    window.pgcMain->setCurrentIndex(i);
    ok = save(QString("main-%1.png").arg(i + 1));
  }
  window.pgcMain->setCurrentIndex(mainTab);
  if (!ok) written.clear();
  return written;
}

namespace {

// The options of the desktop program, their descriptions in the chosen language.
struct TDesktopOptions {
  // Descriptions are translated when the object is constructed, so help in the chosen language
  // needs a TDesktopOptions made after InstallTranslation.
  QCommandLineOption SkipCheck{"d", QCoreApplication::translate("picserver", "跳过单实例检查(只能作为第一个参数)")};
  QCommandLineOption Home{
      "home", QCoreApplication::translate("picserver", "System.ini、Server.ini、picserverd.ini 和 log/ 所在的目录"),
      "DIR"};
  QCommandLineOption UploadPort{"upload-port", QCoreApplication::translate("picserver", "图片上传服务的初始端口"), "N",
                                "9983"};
  QCommandLineOption BrowsePort{"browse-port", QCoreApplication::translate("picserver", "图片浏览服务的初始端口"), "N",
                                "12138"};
  QCommandLineOption Language{"language", QCoreApplication::translate("picserver", "界面语言:zh、en 或 auto(跟随系统)"),
                              "LANG"};
  QCommandLineOption Render{
      "render", QCoreApplication::translate("picserver", "把窗口和各个标签页保存为 DIR 中的 PNG 文件后退出"), "DIR"};

  void AddTo(QCommandLineParser& parser) const {
    parser.setApplicationDescription(QCoreApplication::translate("picserver", "岚澈图片服务器"));
    parser.addHelpOption();
    parser.addOptions({SkipCheck, Home, UploadPort, BrowsePort, Language, Render});
  }
};

// The command line wins, and the settings file is consulted only when the option is empty. The
// help path passes an empty home, which leaves the bare file name, relative to the current
// directory.
TLanguage LanguageOf(const QString& option, const fs::path& home) {
  std::string setting = option.toStdString();
  if (setting.empty())
    setting =
        TSettingsFile(PicserverdIniSpec(), home / kServerConfigFile).String(kServerConfigSection, "Language", "auto");
  return ChooseLanguage(setting, QLocale::system().uiLanguages());
}

}  // namespace

int RunDesktopProgram(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  QStringList argumentList;
  for (int i = 0; i < argc; ++i) argumentList << QString::fromLocal8Bit(argv[i]);
  {
    // Help and wrong options are answered without a window, so also where no display
    // can be opened (a server's shell, a script).
    QCommandLineParser parser;
    TDesktopOptions().AddTo(parser);
    // parse only records what is wrong, whereas process would print and exit; it also works before
    // any application object exists.
    const bool parsed = parser.parse(argumentList);
    if (!parsed || parser.isSet("help") || parser.isSet("help-all")) {
      // A QCoreApplication needs no display. The options are built a second time after the
      // translation is installed, because the first set already holds its texts.
      QCoreApplication core(argc, argv);
      InstallTranslation(core, LanguageOf(parser.value("language"), fs::path()));
      QCommandLineParser translated;
      TDesktopOptions().AddTo(translated);
      translated.process(core);  // prints the help or the error and ends the process
      return parsed ? 0 : 1;
    }
  }
  bool rendering = false;
  // The raw arguments are searched because the platform must be settled before the QApplication
  // exists. Both "--render DIR" and "--render=DIR" count.
  for (const auto& a : arguments) rendering = rendering || a == "--render" || a.starts_with("--render=");
  if (rendering) PrepareOffscreenEnvironment();

  QApplication app(argc, argv);
  QCommandLineParser parser;
  const TDesktopOptions options;
  options.AddTo(parser);
  parser.process(app);
  const fs::path executable = OwnExecutablePath();
  const fs::path programDir = executable.parent_path();
  // A relative home is made absolute before current_path(home) changes what it means: started in
  // /srv with "--home pics", home stays /srv/pics. startDirectory is saved before that change for
  // the same reason.
  const fs::path home =
      parser.isSet(options.Home) ? fs::absolute(PathFromUtf8(parser.value(options.Home).toStdString())) : programDir;
  const TLanguage language = LanguageOf(parser.value(options.Language), home);
  InstallTranslation(app, language);
  // Follows InstallTranslation because it translates the display name.
  PrepareApplication(app);

  std::shared_ptr<TDialogProvider> dialogs;
  if (rendering)
    dialogs = std::make_shared<TUnattendedDialogs>();
  else
    dialogs = std::make_shared<TQtDialogProvider>();

  if (!RunInstanceCheck(arguments, executable, *dialogs)) return 0;

  const fs::path startDirectory = fs::current_path();
  auto& logger = TSafeLogger::Instance();
  // Every line the window shows goes to the file too, flushed before the program ends.
  struct TFlushAtEnd {
    // Declared outside the try block, this outlives the host and the window, so lines logged by
    // their destructors are flushed as well.
    ~TFlushAtEnd() { TSafeLogger::Instance().Flush(); }
  } flushAtEnd;
  bool logOpen = false;
  try {
    // Comes before the configuration is loaded, so that files copied here are already in place
    // when it is read.
    for (const auto& name : ProvisionHome(programDir, home)) logMessage("复制文件到主目录:" + name);
    fs::current_path(home);
    auto config = LoadServerConfig(home / kServerConfigFile);
    logger.SetFileOutput(home / "log", config.Config.NodeName);
    logger.SetAuditOutput(home / "log");
    logOpen = true;
    logMessage(std::string("界面语言:") + (language == TLanguage::English ? "en" : "zh"));
    RunDesktopFirstRun(home, *dialogs);

    THostOptions hostOptions;
    for (const auto& warning : CheckHomeSettings(home).Warnings) logMessage(warning);
    hostOptions.Config = std::move(config.Config);
    hostOptions.Home = home;
    hostOptions.Executable = executable;
    // When the check was skipped the first argument is left out: "-d --home x" is kept as "--home
    // x".
    hostOptions.RestartArguments.assign(arguments.begin() + (SkipsInstanceCheck(arguments) ? 1 : 0), arguments.end());
    // A relative --home among the arguments must mean at the restart what it meant now.
    hostOptions.RestartDirectory = startDirectory;
    hostOptions.SavesSettings = !rendering;
    auto notifier = std::make_shared<TGuiOperatorNotifier>(dialogs);
    hostOptions.Notifier = notifier;
    // hostOptions is moved from here on; notifier was kept as a separate pointer because
    // endRequested still needs it.
    TServerHost host(std::move(hostOptions));
    // The catalogue asks to end when it cannot make its tables: no window then. The
    // boxes already queued are shown before the program ends.
    auto endRequested = [&] {
      if (!notifier->EndRequested()) return false;
      logMessage("程序因数据库错误结束");
      if (!rendering) {
        auto boxOpen = [] {
          for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w) && w->isVisible()) return true;
          return false;
        };
        // No exec is running at this point, so events are handled by hand. The first pass lets
        // queued Notify calls open their boxes; the loop then sleeps between events until the
        // operator has closed the last one.
        QCoreApplication::processEvents();
        while (boxOpen()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      }
      return true;
    };
    // This catches a request raised while the host was being built; the same test after exec
    // catches one raised later. Either way the exit code is 1 and not the one from exec.
    if (endRequested()) return 1;

    TMainWindowOptions windowOptions;
    // Without the options these are the parser's defaults, 9983 and 12138.
    windowOptions.UploadPortText = parser.value(options.UploadPort);
    windowOptions.BrowsePortText = parser.value(options.BrowsePort);
    // Declared after host, which it is given, so it is destroyed first.
    TfrmMain window(host, *dialogs, windowOptions);
    QObject::connect(&window, &TfrmMain::Closed, &app, &QCoreApplication::quit);

    if (rendering) {
      const QStringList files = RenderWindow(window, parser.value(options.Render));
      logger.SetConsoleOutput(true);
      for (const QString& file : files) logMessage("已生成:" + file.toStdString());
      if (files.isEmpty()) logMessage("无法写入:" + parser.value(options.Render).toStdString());
      logger.Flush();
      return files.isEmpty() ? 1 : 0;
    }
    window.show();
    const int code = app.exec();
    if (endRequested()) return 1;
    return code;
  } catch (const std::exception& e) {
    // The host's destructor has already destroyed the pool and closed what was open.
    if (!logOpen) logger.SetFileOutput(home / "log", LoadServerConfig(home / kServerConfigFile).Config.NodeName);
    logMessage(std::string("启动失败:") + e.what());
    // Flushed before the box opens, since the box may wait a long time for the operator and the
    // reason should be in the log by then.
    logger.Flush();
    // The operator started a window and must learn why none came (an old System.ini
    // without Driver, a port in use...).
    if (!rendering)
      dialogs->Ask(nullptr, QMessageBox::Critical, Text(std::string("启动失败:") + e.what()), QMessageBox::Ok,
                   QMessageBox::Ok);
    return 1;
  }
}

}  // namespace picserver
