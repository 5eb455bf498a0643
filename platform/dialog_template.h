// Dialogs described as tables of controls in dialog units, turned into Qt widgets. Dialog
// units follow the dialog font: 4 horizontal units to its average character width, 8
// vertical units to its height.
#pragma once

#include <QFont>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

namespace platform {

enum class ControlKind {
    Static,  // text, wrapping at the control's width
    StaticCenter,
    StaticRight,
    Edit,
    EditMultiLine,  // read-only text of several lines
    PushButton,
    DefPushButton,
    Radio,
    CheckBox,
    GroupBox,
    ListView,  // report-style list (QTreeWidget)
    Progress,
    Animation,  // a picture the owner animates
    Icon,
    ComboDropList,  // the height given is the open list's; closed it is one line
    EtchedLine,
};

// Control styles beyond the kind.
namespace style {
constexpr uint32_t kHidden = 0x1;
constexpr uint32_t kDisabled = 0x2;
constexpr uint32_t kReadOnly = 0x4;
constexpr uint32_t kBorder = 0x8;
constexpr uint32_t kSingleLine = 0x10;  // static text that does not wrap
constexpr uint32_t kGridLines = 0x20;   // list view
constexpr uint32_t kCheckBoxes = 0x40;  // list view
constexpr uint32_t kNoTabStop = 0x80;
}  // namespace style

struct ControlSpec {
    int id;  // -1 for controls nobody addresses
    ControlKind kind;
    const char* text;
    int x, y, w, h;  // dialog units
    uint32_t style = 0;
};

struct DialogTemplate {
    int id;
    int width, height;  // dialog units
    const char* caption;
    std::vector<ControlSpec> controls;
};

// Pixels per dialog unit for a font.
struct DialogUnits {
    double x = 1.5, y = 1.625;
    static DialogUnits For(const QFont& font);
    int X(int du) const;
    int Y(int du) const;
    // The pixels of a rectangle in dialog units, from its rounded edges.
    QRect Rect(int x, int y, int w, int h) const;
};

// The font dialogs are laid out in.
QFont DialogFont();
// Grid lines between the cells of a report list.
QString GridLineStyleSheet();

// The widgets of a built dialog, by control id.
class DialogControls {
public:
    void Add(int id, QWidget* w);
    QWidget* Find(int id) const;
    // The control of that id as the type it was built as; a wrong id or type is a programming
    // error and stops the process with a message.
    template <class T>
    T* Item(int id) const {
        T* typed = qobject_cast<T*>(Find(id));
        if (typed == nullptr) {
            std::fprintf(stderr, "dialog: no control %d of the type asked for\n", id);
            std::abort();
        }
        return typed;
    }

private:
    std::map<int, QWidget*> byId_;
};

// Makes the widget of a control that needs a class of its own (null: the usual one).
using ControlFactory = std::function<QWidget*(const ControlSpec& control, QWidget* parent)>;

// Creates the template's controls as children of `parent`, positioned in dialog units of the
// dialog font, and sizes the parent to the template.
DialogControls BuildDialog(QWidget* parent, const DialogTemplate& dialog,
                           const ControlFactory& factory = {});

}  // namespace platform
