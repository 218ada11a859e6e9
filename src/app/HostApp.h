#pragma once
#include <memory>
#include <string>

#include "app/HostModel.h"
#include "base/MainThread.h"
#include "base/Settings.h"

namespace LH {

class HistoryAdapter;
class MainWindow;
class ModelWindowAdapter;
class RemoteAccessStandIn;

// The application: holds the model and starts it from one task on the main loop, then makes
// the connection history. The views are hosted here too. Construct after the QApplication,
// the main thread and the secret store are in place.
class HostApp {
 public:
  explicit HostApp(HostModel& model = HostModel::shared(), Settings& settings = Settings::shared(),
                   MainThread& main = MainThread::shared());
  ~HostApp();
  HostApp(const HostApp&) = delete;
  HostApp& operator=(const HostApp&) = delete;

  HostModel& model() { return model_; }
  // The main window: a fresh view, shown, raised and activated.
  void openMainWindow();
  // The developer switch "snapshot": pictures of the windows into that folder (they come with
  // the views; until then there is nothing to picture).
  void takeSnapshots(const std::string& directory);

 private:
  HostModel& model_;
  std::unique_ptr<ModelWindowAdapter> windowModel_;
  std::unique_ptr<HistoryAdapter> history_;
  std::unique_ptr<RemoteAccessStandIn> remote_;
  std::unique_ptr<MainWindow> window_;
};

// Ends the process with status 0 after `cleanUp` on SIGTERM, SIGINT or SIGHUP (read through a
// signalfd on Qt's loop: main() blocked them before any thread started) and on the
// application's quit. _exit, not exit: queue threads may be waiting on the main thread.
void installStopHandlers(std::function<void()> cleanUp);

}  // namespace LH
