#pragma once
#include <QObject>
#include <QString>

#include <optional>
#include <vector>

#include "app/views/WindowPorts.h"
#include "base/SerialQueue.h"

class QLabel;
class QPushButton;

namespace LH {

class FormSection;
class GroupedForm;
class HostView;
class StatusPill;
class SymbolTextButton;
class SymbolView;
class TextLine;
class WrappedText;

// A red line for an error text: plain, wrapped anywhere it must be.
WrappedText* errorLabel(double pixelSize, QWidget* parent = nullptr);
// Shows the text in the label, or hides the label when there is none.
void showError(WrappedText* label, const std::optional<std::string>& text);

// Above the sections, only while something could not be saved or had to be restored: each
// standing storage notice on a warning row (the orange triangle and the sentence, wrapped).
class StorageSection : public QObject {
  Q_OBJECT

 public:
  StorageSection(HostView& view, GroupedForm& form);
  void refresh();

  FormSection* section() const { return section_; }
  // The sentences shown, in order.
  QStringList shownNotices() const;

 private:
  HostView& view_;
  FormSection* section_;
  std::vector<WrappedText*> lines_;
};

// Section 1: the application's icon, title and host name with the status pill; the send rates
// while a device is connected; the last error.
class StatusSection : public QObject {
  Q_OBJECT

 public:
  StatusSection(HostView& view, GroupedForm& form);
  void update(HostWindowModel::Field field);
  void refresh();

  FormSection* section() const { return section_; }
  TextLine* hostName() const { return hostName_; }
  StatusPill* pill() const { return pill_; }
  QWidget* sendRow() const { return sendRow_; }
  TextLine* sendValue() const { return sendValue_; }
  WrappedText* error() const { return error_; }

 private:
  HostView& view_;
  FormSection* section_;
  TextLine* hostName_;
  StatusPill* pill_;
  QWidget* sendRow_;
  TextLine* sendValue_;
  WrappedText* error_;
};

// Section 2, only while a permission is missing: one row each, a green check or "許可する".
class PermissionsSection : public QObject {
  Q_OBJECT

 public:
  PermissionsSection(HostView& view, GroupedForm& form);
  void refresh();

  FormSection* section() const { return section_; }
  SymbolView* screenCheck() const { return checks_[0]; }
  SymbolView* inputCheck() const { return checks_[1]; }
  QPushButton* screenButton() const { return buttons_[0]; }
  QPushButton* inputButton() const { return buttons_[1]; }

 private:
  HostView& view_;
  FormSection* section_;
  SymbolView* checks_[2];
  QPushButton* buttons_[2];
};

// Section 3: the connection code, a blank between its characters, and the copy button.
class CodeSection : public QObject {
  Q_OBJECT

 public:
  CodeSection(HostView& view, GroupedForm& form);
  void refresh();

  FormSection* section() const { return section_; }
  QLabel* code() const { return code_; }
  SymbolTextButton* copyButton() const { return copy_; }

 private:
  HostView& view_;
  FormSection* section_;
  QLabel* code_;
  SymbolTextButton* copy_;
};

// Section 4: remote access with its state, errors and the registration code.
class RemoteSection : public QObject {
  Q_OBJECT

 public:
  RemoteSection(HostView& view, GroupedForm& form);
  void refresh();

  FormSection* section() const { return section_; }
  TextLine* status() const { return status_; }
  StatusPill* pill() const { return pill_; }
  WrappedText* error() const { return error_; }
  QPushButton* inviteButton() const { return inviteButton_; }
  QWidget* invite() const { return invite_; }
  QLabel* inviteCode() const { return inviteCode_; }
  TextLine* inviteExpiry() const { return inviteExpiry_; }
  WrappedText* inviteError() const { return inviteError_; }

  // The pill by the first matching rule: routes, then the stored URL.
  static QString pillText(bool hasRoutes, const std::string& storedURL);
  static QColor pillColor(bool hasRoutes);
  // "<time> まで・1回だけ": the time of day in the user's locale, short form.
  static QString expiryText(double expires);

 private:
  HostView& view_;
  FormSection* section_;
  TextLine* status_;
  StatusPill* pill_;
  WrappedText* error_;
  QPushButton* inviteButton_;
  QWidget* invite_;
  QLabel* inviteCode_;
  TextLine* inviteExpiry_;
  WrappedText* inviteError_;
  TimerRef expiry_;
};

}  // namespace LH
