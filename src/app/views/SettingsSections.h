#pragma once
#include <QObject>
#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "app/views/WindowPorts.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;

namespace LH {

class DeviceListView;
class FormSection;
class GroupedForm;
class HistoryListModel;
class HostView;
class LinkButton;
class LoginItemToggle;
class StatusPill;
class SymbolButton;
class TextLine;
class ToggleSwitch;

// Section 5: the paired devices, each with its last use and a remove button; "すべて解除". The
// rows are one list view that takes each new device list by id, so a login repaints a row or
// two, however many devices there are.
class DevicesSection : public QObject {
  Q_OBJECT

 public:
  DevicesSection(HostView& view, GroupedForm& form);
  void update(HostWindowModel::Field field);

  FormSection* section() const { return section_; }
  LinkButton* removeAllButton() const { return removeAll_; }
  QLabel* emptyText() const { return empty_; }
  DeviceListView* list() const { return list_; }
  const std::vector<PairedDevice>& devices() const;

 private:
  void refresh();

  HostView& view_;
  FormSection* section_;
  LinkButton* removeAll_;
  QLabel* empty_;
  DeviceListView* list_;
};

// Section 6: the six newest history entries, "すべて表示（N件）" from seven on, "消す" and the
// notification switch. The rows are painted by one list view, so a burst of attempts costs a
// row inserted and one removed each, not six new widgets.
class HistorySection : public QObject {
  Q_OBJECT

 public:
  static constexpr size_t shownEntries = 6;

  HistorySection(HostView& view, GroupedForm& form);
  ~HistorySection() override;
  void refresh();

  FormSection* section() const { return section_; }
  LinkButton* clearButton() const { return clear_; }
  TextLine* emptyText() const { return empty_; }
  QListView* rows() const { return rows_; }
  LinkButton* showAllButton() const { return showAll_; }
  ToggleSwitch* notifyToggle() const { return notify_; }

 private:
  HostView& view_;
  FormSection* section_;
  LinkButton* clear_;
  TextLine* empty_;
  std::unique_ptr<HistorySource> newest_;
  std::unique_ptr<HistoryListModel> model_;
  QListView* rows_;
  LinkButton* showAll_;
  ToggleSwitch* notify_;
};

// Section 7: design, keeping the computer awake on mains power, login item, the permissions line.
class SettingsSection : public QObject {
  Q_OBJECT

 public:
  SettingsSection(HostView& view, GroupedForm& form);
  void update(HostWindowModel::Field field);
  void refreshStyle();

  FormSection* section() const { return section_; }
  QComboBox* designPicker() const { return picker_; }
  ToggleSwitch* keepAwakeToggle() const { return keepAwake_; }
  TextLine* keepAwakeCaption() const { return keepAwakeCaption_; }
  LoginItemToggle* loginItem() const { return loginItem_; }
  QWidget* permissionsLine() const { return permissionsOK_; }

  static QString powerCaption(bool onAC);

 private:
  HostView& view_;
  FormSection* section_;
  QComboBox* picker_;
  ToggleSwitch* keepAwake_;
  TextLine* keepAwakeCaption_;
  LoginItemToggle* loginItem_;
  QWidget* permissionsOK_;
};

// Section 8: the rendezvous server and the certificate's fingerprint.
class AdvancedSection : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* placeholder = "https://example.com/lh/";

  AdvancedSection(HostView& view, GroupedForm& form);
  void refresh();
  void update(HostWindowModel::Field field);

  FormSection* section() const { return section_; }
  QLineEdit* urlField() const { return field_; }
  QPushButton* saveButton() const { return save_; }
  QWidget* fingerprintRow() const { return fingerprintRow_; }
  QLabel* fingerprint() const { return fingerprint_; }

 private:
  HostView& view_;
  FormSection* section_;
  QLineEdit* field_;
  QPushButton* save_;
  QWidget* fingerprintRow_;
  QLabel* fingerprint_;
};

}  // namespace LH
