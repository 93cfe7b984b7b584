#include "transfer/KeyTransferTexts.h"

#include "core/Text.h"
#include "transfer/CertSummary.h"
#include "transfer/SupportContact.h"

namespace brelo {

namespace {

// Russian plural of a count: One for 1, 21, ...; Few for 2-4, 22-24, ...; Many otherwise.
std::string CountText(int Count, const char* One, const char* Few, const char* Many) {
    const int tens = Count % 100, ones = Count % 10;
    const char* word = tens >= 11 && tens <= 14 ? Many
                       : ones == 1              ? One
                       : ones >= 2 && ones <= 4 ? Few
                                                : Many;
    return std::to_string(Count) + " " + word;
}

// "1 день", "2 дня", "5 дней".
std::string DaysText(int Days) {
    return CountText(Days, "день", "дня", "дней");
}

// "1 попытка", "2 попытки", "5 попыток".
std::string TriesText(int Tries) {
    return CountText(Tries, "попытка", "попытки", "попыток");
}

std::string FindingText(const TCertFinding& Finding) {
    using TKind = TCertFinding::TKind;
    switch (Finding.Kind) {
        case TKind::Expired:
            return Finding.Days > 0 ? "срок действия сертификата пользователя истёк " +
                                          DaysText(Finding.Days) + " назад"
                                    : std::string("срок действия сертификата пользователя истёк");
        case TKind::NotYetValid:
            return "срок действия сертификата пользователя ещё не наступил (проверьте дату на "
                   "компьютере)";
        case TKind::ExpiresSoon:
            return "срок действия сертификата пользователя истекает через " +
                   DaysText(Finding.Days);
        case TKind::ExpiresToday:
            return "срок действия сертификата пользователя истекает сегодня";
        case TKind::UnknownIssuer:
            return "сертификат пользователя выдан не тем центром сертификации, чей сертификат "
                   "лежит в папке ключей (CA.CER)";
    }
    return {};
}

std::string CertLine(const char* Where, const std::optional<TCertSummary>& Cert) {
    if (!Cert)
        return std::string(Where) + ": сертификат не читается";
    return std::string(Where) + ": " + Cert->Owner + ", действует с " + Cert->ValidFrom + " по " +
           Cert->ValidUntil;
}
}  // namespace

TReplaceQuestion ReplaceQuestion(const TDeviceEntry& Token, const ByteString& OnToken,
                                 const ByteString& InFolder) {
    TReplaceQuestion question;
    question.OnToken = SummariseCert(OnToken);
    question.InFolder = SummariseCert(InFolder);
    question.TokenNewer = question.OnToken && question.InFolder &&
                          question.OnToken->NotBefore > question.InFolder->NotBefore;
    const std::string name = "«" + EscapeControls(Trim(Token.Name)) + "»";
    const std::string both = "\n\n" + CertLine("На токене", question.OnToken) + ".\n" +
                             CertLine("В папке", question.InFolder) + ".\n\n";
    question.Text =
        question.TokenNewer
            ? "На USB-токене " + name + " записаны ключи с более новым сертификатом, чем в папке." +
                  both +
                  "Если заменить их, более новые ключи будут удалены с токена, и восстановить их "
                  "можно будет только с ключевой дискеты, на которой они записаны. Заменить более "
                  "новые ключи на токене старыми ключами из папки?"
            : "На USB-токене " + name + " уже записаны ключи с другим сертификатом." + both +
                  "Заменить их ключами из папки? Ключи, которые сейчас на токене, будут удалены.";
    return question;
}

std::string InternalErrorText(const std::string& Journal) {
    std::string text = InternalErrorPrefix;
    return Journal.empty() ? text : text + "; подробности записаны в журнал ошибок " + Journal;
}

std::string PinsRefusedText(const std::string& TokenName, const std::string& Login, int TriesLeft,
                            const TSupportContact& Support) {
    std::string text = "USB-токен «" + Trim(TokenName) + "» не принял ни PIN-код из логина " +
                       Login +
                       ", ни PIN-код из пароля: на нём записаны ключи с другим паролем, или он "
                       "подготовлен для другого логина.";
    if (TriesLeft == 0)
        text += " PIN-код токена заблокирован.";
    else if (TriesLeft == 1)
        text += " На токене осталась последняя попытка ввода PIN-кода: программа её не тратит.";
    else if (TriesLeft > 1)
        text +=
            " На токене " +
            std::string(TriesLeft % 10 == 1 && TriesLeft % 100 != 11 ? "осталась " : "осталось ") +
            TriesText(TriesLeft) + " ввода PIN-кода.";
    std::string call = CallSupportText(Support);
    return text + " Если ключи в папке — ваши последние ключи, " + call + ".";
}

std::string KeysOnTokenText(TKeysOnToken State) {
    switch (State) {
        case TKeysOnToken::Old:
            return "Ключи на USB-токене не изменились.";
        case TKeysOnToken::Writing:
            return "На USB-токене остались прежние ключи или уже записаны новые, целиком; "
                   "повторный перенос закончит запись.";
        case TKeysOnToken::NewLoginPin:
            return "Новые ключи уже записаны на USB-токен, но его PIN-код ещё не изменён; "
                   "повторный перенос закончит запись.";
        case TKeysOnToken::New:
            return "Новые ключи записаны на USB-токен и его PIN-код изменён; повторный перенос "
                   "проверит, что токен их принял.";
        case TKeysOnToken::Unknown:
            break;
    }
    return {};
}

std::string TKeyTransferController::StepText(TWizardStep Step) {
    switch (Step) {
        case TWizardStep::ProveKeys:
            return ProveKeysText;
        case TWizardStep::ListTokens:
            return ListTokensText;
        case TWizardStep::ReadToken:
            return ReadTokenText;
        case TWizardStep::AskReplace:
            break;
        case TWizardStep::WriteKeys:
            return WriteKeysText;
        case TWizardStep::None:
            break;
    }
    return {};
}

std::string TKeyTransferController::NoTokenText() {
    return "Вставьте USB-токен в разъём компьютера — он появится в этом списке. Если токен "
           "вставлен, но его нет в списке, " +
           CallSupportText(SupportContact());
}

std::string TKeyTransferController::SuccessText(const std::string& Login,
                                                const TDeviceEntry& Token) {
    std::string text = "Ключи пользователя " + Login + " перенесены на USB-токен «" +
                       EscapeControls(Trim(Token.Name)) + "»";
    return Token.UID.empty() ? text : text + " (номер " + EscapeControls(Trim(Token.UID)) + ")";
}

std::string TKeyTransferController::CertWarningText(const std::vector<TCertFinding>& Findings) {
    if (Findings.empty())
        return {};
    std::string text = "Внимание: ";
    for (std::size_t i = 0; i < Findings.size(); ++i)
        text += (i > 0 ? "; " : "") + FindingText(Findings[i]);
    return text +
           ". Ключи можно перенести, но для работы с банком обратитесь в банк за новым "
           "сертификатом";
}

}  // namespace brelo
