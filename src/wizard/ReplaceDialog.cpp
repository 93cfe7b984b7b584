#include "wizard/ReplaceDialog.h"

#include <QMessageBox>
#include <QPushButton>

namespace brelo {

namespace {

std::optional<bool> NextReplaceAnswer;
QString LastQuestion;
bool LastWarning = false;

}  // namespace

bool AskReplaceKeys(QWidget* Parent, const TReplaceQuestion& Question) {
    LastQuestion = QString::fromStdString(Question.Text);
    LastWarning = Question.TokenNewer;
    if (NextReplaceAnswer) {
        const bool answer = *NextReplaceAnswer;
        NextReplaceAnswer.reset();
        return answer;
    }
    QMessageBox box(Question.TokenNewer ? QMessageBox::Warning : QMessageBox::Question,
                    QStringLiteral("Заменить ключи на USB-токене?"), LastQuestion,
                    QMessageBox::NoButton, Parent);
    box.setTextFormat(Qt::PlainText);
    QPushButton* replace = box.addButton(QStringLiteral("&Заменить"), QMessageBox::AcceptRole);
    QPushButton* keep =
        box.addButton(QStringLiteral("&Оставить как есть"), QMessageBox::RejectRole);
    // Newer keys on the token: a hasty Enter keeps them.
    box.setDefaultButton(Question.TokenNewer ? keep : replace);
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == replace;
}

void SetNextReplaceAnswer(std::optional<bool> Replace) {
    NextReplaceAnswer = Replace;
    LastQuestion.clear();
}
QString LastReplaceQuestion() {
    return LastQuestion;
}
bool LastReplaceWasWarning() {
    return LastWarning;
}

}  // namespace brelo
