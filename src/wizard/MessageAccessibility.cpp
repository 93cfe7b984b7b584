#include "wizard/MessageAccessibility.h"

#include <QAccessibleWidget>
#include <QLabel>

namespace brelo {

namespace {

// Message labels as a screen reader sees them: the message is their name, their role says what
// kind of message it is, and an error names the control to correct.
class TMessageAccessible : public QAccessibleWidget {
public:
    TMessageAccessible(QWidget* Widget, QAccessible::Role Role) : QAccessibleWidget(Widget, Role) {}
    QString text(QAccessible::Text Kind) const override {
        if (Kind == QAccessible::Name)
            return widget()->property(MessageTextProperty).toString();
        return QAccessibleWidget::text(Kind);
    }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
        QAccessible::Relation Match) const override {
        auto result = QAccessibleWidget::relations(Match);
        auto* concerns = qvariant_cast<QObject*>(widget()->property(ConcernsProperty));
        if ((Match & QAccessible::Labelled) && concerns != nullptr) {
            if (QAccessibleInterface* target = QAccessible::queryAccessibleInterface(concerns))
                result.append({target, QAccessible::Labelled});
        }
        return result;
    }
};

QAccessibleInterface* MessageAccessibleFactory(const QString&, QObject* Object) {
    auto* label = qobject_cast<QLabel*>(Object);
    if (label == nullptr || !label->property(MessageRoleProperty).isValid())
        return nullptr;
    return new TMessageAccessible(
        label, static_cast<QAccessible::Role>(label->property(MessageRoleProperty).toInt()));
}

}  // namespace

void InstallMessageAccessibility() {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(MessageAccessibleFactory);
        return true;
    }();
    (void)factoryInstalled;
}

// A message label: plain text (token names may hold anything), bold, wrapped, and spoken by a
// screen reader under its message with Role.
QLabel* StateLabel(const char* Name, QAccessible::Role Role) {
    auto* label = new QLabel;
    label->setObjectName(Name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    label->setProperty(MessageRoleProperty, static_cast<int>(Role));
    label->setVisible(false);
    return label;
}

// Shows Text in Label and tells a screen reader, which speaks it.
void SetMessage(QLabel* Label, const QString& Text) {
    const bool changed = Label->property(MessageTextProperty).toString() != Text;
    Label->setProperty(MessageTextProperty, Text);
    Label->setText(Text);
    if (changed && Label->isVisible()) {
        QAccessibleEvent event(Label, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

// Only changes are set: each one is announced to a screen reader.
void Describe(QWidget* Widget, const QString& Name, const QString& Description) {
    if (Widget->accessibleName() != Name)
        Widget->setAccessibleName(Name);
    if (Widget->accessibleDescription() != Description)
        Widget->setAccessibleDescription(Description);
}

}  // namespace brelo
