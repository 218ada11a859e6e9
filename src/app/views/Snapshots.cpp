/*
 * Writes PNG snapshots of the main window and of a newly built panel into a given folder.
 * writeSnapshots grabs the main window as it is on screen, while the panel is laid out and drawn
 * off screen by renderOffscreen. Both images go through writePng, which writes via QSaveFile so
 * the target file is only replaced after a successful encode. findMainWindow finds the window by
 * its exact title.
 */
#include "app/views/Snapshots.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLayout>
#include <QPainter>
#include <QSaveFile>

namespace LH {

namespace {

void writePng(const QString& folder, const QString& name, const QImage& image) {
  // A null image or a folder that does not exist writes nothing; the folder is never created here.
  if (image.isNull() || !QFileInfo(folder).isDir()) return;
  QSaveFile file(QDir(folder).filePath(name));
  if (!file.open(QIODevice::WriteOnly)) return;
  if (!image.save(&file, "PNG")) {
    // Discarding the temporary file leaves any earlier picture of the same name untouched.
    file.cancelWriting();
    return;
  }
  file.commit();
}

}  // namespace

QWidget* findMainWindow() {
  for (QWidget* window : QApplication::topLevelWidgets())
    if (window->windowTitle() == QStringLiteral("Lumenhaven Host")) return window;
  return nullptr;
}

QImage renderOffscreen(QWidget& widget, double devicePixelRatio) {
  widget.setAttribute(Qt::WA_DontShowOnScreen);
  widget.ensurePolished();
  if (widget.layout()) widget.layout()->activate();
  // The size hint is clamped between minimum and maximum; for example, a hint of 300x200 with a
  // minimum of 320x0 gives 320x200.
  widget.resize(widget.sizeHint().expandedTo(widget.minimumSize()).boundedTo(widget.maximumSize()));
  // The image is in physical pixels, so 320x200 at ratio 2 gives 640x400; setting the ratio lets
  // render draw in logical coordinates.
  QImage image(widget.size() * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(devicePixelRatio);
  // The transparent fill keeps areas the widget does not paint see-through in the PNG.
  image.fill(Qt::transparent);
  widget.render(&image);
  return image;
}

void writeSnapshots(const std::string& directory, QWidget* mainWindow,
                    const std::function<std::unique_ptr<QWidget>()>& makePanel) {
  const QString folder = QString::fromStdString(directory);
  if (mainWindow) writePng(folder, QStringLiteral("window.png"), mainWindow->grab().toImage());
  if (makePanel) {
    // The panel lives only for this statement; a null result from the factory is skipped.
    if (auto panel = makePanel()) writePng(folder, QStringLiteral("menu.png"), renderOffscreen(*panel, 2.0));
  }
}

}  // namespace LH
