/*
 * Maps each DesignStyle to its stored text and its shown name and back. StyleSetting reads and
 * writes the "designStyle" setting and emits changed() only when the stored text really differs.
 */
#include "app/views/DesignStyle.h"

#include "base/Settings.h"

namespace LH {

std::string_view rawValue(DesignStyle style) { return style == DesignStyle::rich ? "rich" : "normal"; }

std::string_view displayName(DesignStyle style) { return style == DesignStyle::rich ? "リッチカラー" : "ノーマル"; }

std::optional<DesignStyle> designStyle(std::string_view raw) {
  if (raw == "normal") return DesignStyle::normal;
  if (raw == "rich") return DesignStyle::rich;
  return std::nullopt;
}

StyleSetting::StyleSetting(Settings& settings) : settings_(settings) {}

std::string StyleSetting::raw() const { return settings_.string("designStyle", ""); }

void StyleSetting::set(const std::string& raw) {
  // Writing the text already stored does nothing, so listeners never react to an unchanged value.
  if (raw == this->raw()) return;
  settings_.set("designStyle", raw);
  emit changed();
}

}  // namespace LH
