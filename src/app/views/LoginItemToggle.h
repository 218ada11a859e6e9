#pragma once
#include <QWidget>

#include <optional>

#include "platform/LoginItem.h"

namespace LH {

class TextLine;
class ToggleSwitch;

// The settings row "ログインしたら自動で起動する" with its switch. The switch shows the login item's
// real state: taken once when the row is made, and again after each change it makes. The item
// outlives the row.
class LoginItemToggle : public QWidget {
  Q_OBJECT

 public:
  explicit LoginItemToggle(LoginItem& item, QWidget* parent = nullptr);

  bool on() const { return on_; }
  const std::optional<QString>& error() const { return error_; }
  // setEnabled of the row: registers (true) or unregisters (false), then reads the status again.
  void setLoginEnabled(bool enabled);

  ToggleSwitch* toggle() const { return switch_; }
  TextLine* hint() const { return hint_; }
  TextLine* errorLine() const { return errorLine_; }

 private:
  void refresh();
  LoginItem& item_;
  bool on_;
  std::optional<QString> error_;
  TextLine* hint_;
  TextLine* errorLine_;
  ToggleSwitch* switch_;
};

}  // namespace LH
