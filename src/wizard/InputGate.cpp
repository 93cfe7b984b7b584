#include "wizard/InputGate.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMetaObject>
#include <QPushButton>
#include <QWidget>

namespace brelo {

namespace {

bool IsInput(QEvent::Type Type) {
    switch (Type) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool DropsInput(const TInputGate& Gate, bool Busy, QObject* Watched, QEvent* Event) {
    if (!IsInput(Event->type()))
        return false;
    auto* widget = qobject_cast<QWidget*>(Watched);
    if (!widget || widget->window() != Gate.Window)
        return false;
    // The second click of a double click is not a second "Далее >": it would act on a page
    // the customer has not seen yet, or close the window before the success text is read.
    if (Event->type() == QEvent::MouseButtonDblClick &&
        (widget == Gate.Next || widget == Gate.Prev))
        return true;
    if (!Busy)
        return false;
    // While a step runs only "Отмена" acts, when it is on; everything else is dropped, so
    // nothing queues up for the page that comes next.
    if (Gate.Exit->isEnabled()) {
        if (widget == Gate.Exit && Event->type() != QEvent::KeyPress &&
            Event->type() != QEvent::KeyRelease)
            return false;
        const auto* key =
            Event->type() == QEvent::KeyPress ? static_cast<QKeyEvent*>(Event) : nullptr;
        if (key != nullptr && key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            QMetaObject::invokeMethod(Gate.Exit, &QPushButton::click, Qt::QueuedConnection);
            return true;
        }
    }
    return true;
}

bool IsEnter(const QKeyEvent& Key) {
    return (Key.key() == Qt::Key_Return || Key.key() == Qt::Key_Enter) &&
           (Key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

}  // namespace brelo
