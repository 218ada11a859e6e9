#pragma once
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

namespace LH {

// The developer switch "snapshot": "window.png" of the main window's content when there is one,
// and "menu.png" of a freshly made panel at device-pixel ratio 2. The folder is taken as given
// (never created, no tilde expansion); each file is written under a temporary name and renamed,
// so no half-written picture is left; every failure is silent.
void writeSnapshots(const std::string& directory, QWidget* mainWindow,
                    const std::function<std::unique_ptr<QWidget>()>& makePanel);

// The first top-level window titled "Lumenhaven Host", if any.
QWidget* findMainWindow();

// A widget drawn off screen into an image at a device-pixel ratio.
QImage renderOffscreen(QWidget& widget, double devicePixelRatio);

}  // namespace LH
