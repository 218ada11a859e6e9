#pragma once
#include <QFont>
#include <QStringList>
#include <QString>

#include <string_view>
#include <vector>

namespace LH::Symbols {

// The Material Icons code point that stands for a system symbol name of the views
// ("display", "iphone", "exclamationmark.triangle.fill", ...); 0 for a name not in the table.
char32_t codePoint(std::string_view name);
// Every name of the table, for checks.
const std::vector<std::string_view>& names();

inline constexpr const char* family = "Material Icons";
// The icon font at a pixel size.
QFont font(double pixelSize);
// Whether the icon font is installed; said once in the log when it is not.
bool available();
// The text that draws the symbol in font(); empty when the name is unknown or the font is
// missing, so no empty box or ligature name is ever drawn instead.
QString text(std::string_view name);

}  // namespace LH::Symbols
