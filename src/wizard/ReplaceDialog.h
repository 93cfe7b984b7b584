#pragma once
// The question before the keys on a token are replaced, with its test seam.

#include <QString>
#include <optional>

#include "transfer/KeyTransferController.h"

class QWidget;

namespace brelo {

/// Asks Question; true replaces. Newer keys on the token (TokenNewer): a warning whose default
/// keeps them. A seam answer set before is used instead of showing the question.
bool AskReplaceKeys(QWidget* Parent, const TReplaceQuestion& Question);

/// Test seam: the next question is answered (true: replace) instead of being shown; an empty
/// optional shows it again. Forgets the last question.
void SetNextReplaceAnswer(std::optional<bool> Replace);
/// The last question asked, and whether it was the stronger one (defaulting to no).
QString LastReplaceQuestion();
bool LastReplaceWasWarning();

}  // namespace brelo
