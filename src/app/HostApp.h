#pragma once
#include <memory>
#include <string>

#include "app/HostModel.h"
#include "app/RemoteAccessPort.h"
#include "base/MainThread.h"
#include "base/Settings.h"

namespace LH {

// The application: holds the model and starts it from one task on the main loop, then makes
// the connection history. The views are hosted here too. Construct after the QApplication,
// the main thread and the secret store are in place.
class ModelStatus;
class HistoryFeed;
class RemoteAccessStatus;
class MenuBarExtra;
class StyleSetting;
class MainWindow;
class ModelWindowAdapter;
class RemoteControlAdapter;
class LoginItem;

// The program's remote access, one for the model and the views (made with the model's system
// parts in SystemHostModel.cpp).
std::shared_ptr<RemoteAccessPort> sharedRemoteAccess();

class HostApp {
 public:
  explicit HostApp(HostModel& model = HostModel::shared(), Settings& settings = Settings::shared(),
                   MainThread& main = MainThread::shared(), RemoteAccessPort& remote = *sharedRemoteAccess());
  ~HostApp();
  HostApp(const HostApp&) = delete;
  HostApp& operator=(const HostApp&) = delete;

  HostModel& model() { return model_; }
  // "designStyle" for every view of the program.
  StyleSetting& style() { return *style_; }
  // The tray icon with its panel, once the start-up task made it.
  MenuBarExtra* menuBarExtra() { return extra_.get(); }
  // The developer switch "snapshot": 3 s on, pictures of the main window and of a fresh panel
  // into that folder.
  void takeSnapshots(const std::string& directory);
  // The panel's "ウインドウを開く" (and a second start of the program): the main window with a
  // fresh view, shown, raised and activated.
  void openMainWindow();
  MainWindow* mainWindow() { return window_.get(); }

 private:
  void makeViews();
  HostModel& model_;
  RemoteAccessPort& remote_;
  std::unique_ptr<StyleSetting> style_;
  std::unique_ptr<ModelStatus> status_;
  std::unique_ptr<HistoryFeed> history_;
  std::unique_ptr<RemoteAccessStatus> remoteStatus_;
  std::unique_ptr<MenuBarExtra> extra_;
  std::unique_ptr<ModelWindowAdapter> windowModel_;
  std::unique_ptr<RemoteControlAdapter> remoteControl_;
  std::shared_ptr<LoginItem> loginItem_;
  std::unique_ptr<MainWindow> window_;
  bool openWhenMade_ = false;  // asked to open before the views were made
};

// Ends the process with status 0 after `cleanUp` on SIGTERM, SIGINT or SIGHUP (read through a
// signalfd on Qt's loop: main() blocked them before any thread started) and on the
// application's quit. _exit, not exit: queue threads may be waiting on the main thread.
void installStopHandlers(std::function<void()> cleanUp);

}  // namespace LH
