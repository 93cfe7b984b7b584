#pragma once
// The wizard's message labels as a screen reader sees them: the message is the label's name,
// its role says what kind of message it is, and an error names the control to correct.

#include <QAccessible>
#include <QString>

class QLabel;
class QWidget;

namespace brelo {

/// The role a message label speaks with, the message it shows, and the control it concerns.
inline constexpr const char* MessageRoleProperty = "breloMessageRole";
inline constexpr const char* MessageTextProperty = "breloMessageText";
inline constexpr const char* ConcernsProperty = "breloConcerns";

/// Installs the accessibility factory for message labels, once per process.
void InstallMessageAccessibility();
/// A message label: plain text (token names may hold anything), bold, wrapped, hidden, and
/// spoken by a screen reader under its message with Role.
QLabel* StateLabel(const char* Name, QAccessible::Role Role);
/// Shows Text in Label and tells a screen reader, which speaks it.
void SetMessage(QLabel* Label, const QString& Text);
/// Sets the accessible name and description; only changes are set, as each one is announced.
void Describe(QWidget* Widget, const QString& Name, const QString& Description);

}  // namespace brelo
