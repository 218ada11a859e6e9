#pragma once
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/views/DesignStyle.h"
#include "app/views/WindowPorts.h"
#include "base/SerialQueue.h"

class QMessageBox;

namespace LH {

class Clock;
class DesignChooser;
class GroupedForm;
class HistoryList;
class HistorySnapshot;
class LoginItem;
class MainThread;
class Settings;
class StatusSection;
class StorageSection;
class PermissionsSection;
class CodeSection;
class RemoteSection;
class DevicesSection;
class HistorySection;
class SettingsSection;
class AdvancedSection;

// The content of the main window: the storage notices while any stand, then one grouped form of
// eight sections (status, permissions while
// one is missing, connection code, remote access, registered devices, connection history,
// settings, advanced settings), the design chooser while no style is stored, the history sheet
// and the three confirmations. It keeps only presentation state; everything else is read from
// the ports and changed through them or the settings. Main thread only.
class HostView : public QWidget {
  Q_OBJECT

 public:
  struct Ports {
    HostWindowModel* model = nullptr;
    HistorySource* history = nullptr;
    // Empties the history and writes the empty list.
    std::function<void()> clearHistory;
    RemoteStatus* remote = nullptr;
    RemoteControl* remoteControl = nullptr;
    StyleSetting* style = nullptr;
    Settings* settings = nullptr;
    MainThread* main = nullptr;
    Clock* clock = nullptr;
    // The settings row's "ログインしたら自動で起動する".
    LoginItem* loginItem = nullptr;
  };

  explicit HostView(Ports ports, QWidget* parent = nullptr);
  ~HostView() override;

  const Ports& ports() const { return ports_; }
  // The history as the section and the sheet show it.
  HistorySource& shownHistory() const;
  HostWindowModel& model() const { return *ports_.model; }

  // Presentation state.
  bool copied() const { return copied_; }
  const std::optional<PairedDevice>& removing() const { return removing_; }
  const QString& url() const { return url_; }
  void setUrl(const QString& url);

  // What presents the sheet and the dialogs.
  void askRemoveAll();
  void askRemove(const PairedDevice& device);
  void askClearHistory();
  void showAllHistory();

  // The actions.
  void chooseDesign(DesignStyle style);
  void removeAllDevices();
  void removeDevice();
  void clearHistory();
  void copyCode();
  void requestPermission();
  void createInvite();
  void saveServerURL();

  // What the view shows, for checks.
  GroupedForm* form() const { return form_; }
  StorageSection& storage() const { return *storage_; }
  StatusSection& status() const { return *status_; }
  PermissionsSection& permissions() const { return *permissions_; }
  CodeSection& code() const { return *code_; }
  RemoteSection& remote() const { return *remote_; }
  DevicesSection& devices() const { return *devices_; }
  HistorySection& history() const { return *history_; }
  SettingsSection& settings() const { return *settings_; }
  AdvancedSection& advanced() const { return *advanced_; }
  // The open confirmation, the history sheet and the chooser, when up.
  QMessageBox* confirmation() const;
  HistoryList* historySheet() const;
  DesignChooser* chooser() const;

 signals:
  // The copy feedback or the URL being edited changed.
  void stateChanged();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void applyStyle();
  void presentChooser();
  QMessageBox* confirm(const QString& title, const QString& action, const QString& message,
                       std::function<void()> onAction, std::function<void()> onClose);

  Ports ports_;
  std::unique_ptr<HistorySnapshot> shownHistory_;
  bool copied_ = false;
  std::optional<PairedDevice> removing_;
  QString url_;
  std::vector<TimerRef> copyResets_;

  GroupedForm* form_;
  StorageSection* storage_;
  StatusSection* status_;
  PermissionsSection* permissions_;
  CodeSection* code_;
  RemoteSection* remote_;
  DevicesSection* devices_;
  HistorySection* history_;
  SettingsSection* settings_;
  AdvancedSection* advanced_;
  QPointer<QMessageBox> confirmation_;
  QPointer<HistoryList> historySheet_;
  QPointer<DesignChooser> chooser_;
};

}  // namespace LH
