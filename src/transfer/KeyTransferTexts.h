#pragma once
// The sentences the wizard and brelo-keytool show for the transfer's steps, with their plural
// rules: page one's refusals, the certificate warning, the question before keys are replaced
// and the success text. Token failures have their own sentences in the token module.

#include <optional>
#include <string>

#include "core/ByteString.h"
#include "transfer/KeyTransferController.h"

namespace brelo {

inline constexpr const char* WrongPasswordText = "Указан неверный пароль к секретному ключу";
inline constexpr const char* BadKeyFormatText =
    "Неверный формат ключа пользователя. Проверьте ключевую дискету (";
inline constexpr const char* OtherErrorText = "Ошибка: ";
inline constexpr const char* NoWriteKeysProcText = "Модуль USB-токенов не подключен к программе";
inline constexpr const char* PlugBackText =
    " Вставьте USB-токен снова и нажмите «Далее >» ещё раз.";
inline constexpr const char* ReplaceDeclinedText = "Ключи на USB-токене оставлены как были";
inline constexpr const char* KeysChangedDuringProofText =
    "Файлы ключей в папке изменились во время проверки. Проверьте ключи ещё раз";
inline constexpr const char* KeysChangedSinceProofText =
    "Файлы ключей в папке изменились после их проверки. Нажмите «< Назад», проверьте ключи "
    "ещё раз и повторите перенос ключей на USB-токен";
inline constexpr const char* PasswordEncodingText =
    "Пароль содержит символ, которого нет в кодировке Windows-1251. Ключевые дискеты защищены "
    "паролями из русских и латинских букв, цифр и знаков препинания: проверьте раскладку "
    "клавиатуры";

inline constexpr const char* ProveKeysText = "Проверка ключей…";
inline constexpr const char* ListTokensText = "Поиск USB-токенов…";
inline constexpr const char* WriteKeysText = "Запись ключей на USB-токен…";

/// The question before the keys on Token are replaced: OnToken holds another certificate than
/// InFolder (either may not parse).
TReplaceQuestion ReplaceQuestion(const TDeviceEntry& Token, const ByteString& OnToken,
                                 const ByteString& InFolder);

}  // namespace brelo
