#pragma once
#include <QObject>

#include <optional>
#include <string>
#include <string_view>

namespace LH {

class Settings;

// The two looks of the user interface, in the order pickers and the chooser list them.
enum class DesignStyle { normal, rich };

inline constexpr DesignStyle allDesignStyles[] = {DesignStyle::normal, DesignStyle::rich};

std::string_view rawValue(DesignStyle style);
// "ノーマル", "リッチカラー"
std::string_view displayName(DesignStyle style);
// Exactly "normal" or "rich"; no style for any other text.
std::optional<DesignStyle> designStyle(std::string_view raw);

// The setting "designStyle" (empty until chosen), read and written through one object so that
// every open view hears of a change at once: the application holds that one. Main thread only.
class StyleSetting : public QObject {
  Q_OBJECT

 public:
  explicit StyleSetting(Settings& settings);

  // The stored text, empty when absent or not a text.
  std::string raw() const;
  // Only "rich" gives the rich look; an empty or unknown text gives the normal one.
  bool rich() const { return raw() == "rich"; }
  void set(const std::string& raw);

 signals:
  void changed();

 private:
  Settings& settings_;
};

}  // namespace LH
