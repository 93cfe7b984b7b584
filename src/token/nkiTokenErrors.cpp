#include "core/Format.h"
#include "core/Text.h"
#include "token/nkiToken.h"

namespace brelo {

TNkiErrorTranslator NkiErrorTranslator;

namespace {
constexpr std::int32_t kAccessDenied = 1;
constexpr std::int32_t kPinIncorrect = 160;
constexpr std::int32_t kPinLocked = 164;
constexpr std::int32_t kTokenNotPresent = 0xE0;
}  // namespace

void RaiseTokenGone(const TTokenIdentity& Identity) {
    throw ExceptionNkiTokenChanged(
        kTokenNotPresent,
        Format("Выбранный USB-токен «%s» [%s] больше не найден: возможно, его отключили или "
               "заменили другим. Выберите USB-токен в списке ещё раз.",
               {EscapeControls(Trim(Identity.Label)), EscapeControls(Trim(Identity.Serial))}));
}

void RaiseTokensAlike(const TTokenIdentity& Identity) {
    throw ExceptionNkiTokenChanged(
        kTokenNotPresent,
        Format("Подключено несколько USB-токенов «%s» с одним серийным номером %s, и программа не "
               "может отличить выбранный от других. Оставьте подключённым только тот USB-токен, "
               "на который нужно перенести ключи, и повторите попытку.",
               {EscapeControls(Trim(Identity.Label)), EscapeControls(Trim(Identity.Serial))}));
}

std::string TnkiToken::ErrorText(std::int32_t Code) {
    if (static_cast<std::uint32_t>(Code) == kNkiReadBackDiffers) {
        return "При проверке записанного блока ключей на USB-токене оказались другие данные. "
               "PIN-код токена не изменён. Повторите перенос ключей; если ошибка повторится, "
               "возьмите другой USB-токен.";
    }
    if (static_cast<std::uint32_t>(Code) == kNkiObjectTooLarge) {
        return "USB-токен сообщает, что блок ключей на нём больше допустимого. Программа не "
               "стала его читать и ничего не изменила на токене. Обратитесь в банк.";
    }
    if (static_cast<std::uint32_t>(Code) == kNkiTokenFull) {
        return "На USB-токене не хватает памяти для нового блока ключей. Ключи, которые были на "
               "токене, оставлены как были. Освободите память токена программой его "
               "производителя или обратитесь в банк.";
    }
    if (static_cast<std::uint32_t>(Code) == kNkiBlockInJournal) {
        return "Запись блока ключей на USB-токен прервалась, и сейчас на токене нет блока ключей. "
               "Блок, который на нём был, сохранён на этом компьютере: повторите перенос ключей "
               "на этот USB-токен, и программа сначала вернёт его на токен.";
    }
    if (static_cast<std::uint32_t>(Code) == kNkiOldBlockBack) {
        return "Новый блок ключей не удалось записать на USB-токен, и на токен возвращён блок "
               "ключей, который был на нём раньше. PIN-код токена не изменён. Повторите перенос "
               "ключей; если ошибка повторится, обратитесь в банк.";
    }
    if (static_cast<std::uint32_t>(Code) == kNkiJournalFailed) {
        return "Программа не смогла сохранить на этом компьютере копию блока ключей, которую "
               "делает перед его заменой, и ничего не изменила на USB-токене. Проверьте, что в "
               "домашней папке есть свободное место, и повторите попытку.";
    }
    std::string text = ReturnCodeName(static_cast<std::uint32_t>(Code));
    if (NkiErrorTranslator) {
        std::string translated;
        NkiErrorTranslator(text, translated);
        text = Code == kPinIncorrect ? Format(translated, {FTriesLeft}) : translated;
    }
    return text;
}

void TnkiToken::CheckResult(const std::string& /*Label*/) {
    const std::int32_t code = LastError();
    if (!Available() || code == 0) {
        return;
    }
    std::string text = ErrorText(code);
    if (static_cast<std::uint32_t>(code) == kNkiReadBackDiffers) {
        throw ExceptionNkiNotVerified(code, text);
    }
    switch (code) {
        case kAccessDenied:
            throw ExceptionNkiAccessDenied(kAccessDenied, text);
        case kPinIncorrect:
            throw ExceptionNkiBadPin(FTriesLeft, text);
        case kPinLocked:
            throw ExceptionNkiBlocked(kPinLocked, text);
        default:
            throw ExceptionNki(code, text);
    }
}

}  // namespace brelo
