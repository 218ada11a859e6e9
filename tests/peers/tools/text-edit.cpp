// lh-text-edit: a one-line Qt text field on the X display, as a desktop application the host's
// shortcuts act on (select all, copy, cut, paste, undo through Qt's own bindings and the X
// clipboard). Writes "ready" to FILE once the field has the keyboard focus, then the field's text
// after each change, one JSON string a line.
//   lh-text-edit FILE TEXT
#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: lh-text-edit FILE TEXT\n", stderr);
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) return 1;
  auto write = [out](const std::string& line) {
    std::fputs((line + "\n").c_str(), out);
    std::fflush(out);
  };

  QLineEdit edit(QString::fromUtf8(argv[2]));
  QObject::connect(&edit, &QLineEdit::textChanged,
                   [&](const QString& text) { write(nlohmann::json(text.toStdString()).dump()); });
  edit.setGeometry(0, 0, 640, 48);
  edit.show();
  // Without a window manager Qt sets the X input focus itself when asked to activate.
  QTimer focus;
  QObject::connect(&focus, &QTimer::timeout, [&] {
    if (edit.hasFocus() && edit.isActiveWindow()) {
      write("ready");
      focus.stop();
      return;
    }
    edit.activateWindow();
    edit.setFocus();
  });
  focus.start(50);
  return app.exec();
}
