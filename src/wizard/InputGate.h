#pragma once
// Which input the wizard's window drops: while a step runs, everything but "Отмена" (when it is
// on), so nothing queues up for a page the customer has not seen; always, the second click of
// a double click on "Далее >" or "< Назад".

class QEvent;
class QKeyEvent;
class QObject;
class QPushButton;
class QWidget;

namespace brelo {

/// The window and the buttons the gate treats apart.
struct TInputGate {
    const QWidget* Window = nullptr;
    const QPushButton* Next = nullptr;
    const QPushButton* Prev = nullptr;
    QPushButton* Exit = nullptr;
};

/// True when Event, on its way to Watched, is to be dropped. An Escape dropped while "Отмена" is
/// on clicks it once the event is done.
bool DropsInput(const TInputGate& Gate, bool Busy, QObject* Watched, QEvent* Event);
/// Return or Enter without modifiers (the keypad's included).
bool IsEnter(const QKeyEvent& Key);

}  // namespace brelo
