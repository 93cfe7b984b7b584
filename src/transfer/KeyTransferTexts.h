#pragma once
// The sentences the wizard and brelo-keytool show for the transfer's steps, with their plural
// rules: page one's refusals, the certificate warning, the question before keys are replaced
// and the success text. Token failures have their own sentences in the token module.

#include <optional>
#include <string>

#include "core/ByteString.h"
#include "token/WriteProgress.h"
#include "transfer/KeyTransferController.h"
#include "transfer/SupportContact.h"

namespace brelo {

inline constexpr const char* WrongPasswordText = "Указан неверный пароль к секретному ключу";
inline constexpr const char* BadKeyFormatText =
    "Неверный формат ключа пользователя. Проверьте ключевую дискету (";
inline constexpr const char* OtherErrorText = "Ошибка: ";
inline constexpr const char* NoWriteKeysProcText = "Модуль USB-токенов не подключён к программе";
inline constexpr const char* PlugBackText =
    " Вставьте USB-токен снова и нажмите «Далее >» ещё раз.";
inline constexpr const char* ReplaceDeclinedText = "Ключи на USB-токене оставлены как были";
/// A programming error; InternalErrorText(Journal) names the journal that holds its detail.
inline constexpr const char* InternalErrorPrefix =
    "Внутренняя ошибка программы. Сообщите о ней в банк";
/// InternalErrorPrefix, then "; подробности записаны в журнал ошибок " + Journal when the
/// detail was written there (Journal not empty).
std::string InternalErrorText(const std::string& Journal);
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
inline constexpr const char* ReadTokenText = "Чтение USB-токена…";
inline constexpr const char* WriteKeysText =
    "Запись ключей на USB-токен… Не вынимайте USB-токен из разъёма, пока запись не закончится";

/// Neither PIN the transfer derives opened the token: it holds keys of another password or
/// was prepared for another login; the tries left where the token tells them (TriesLeft -1:
/// it does not); whom to call. The window and brelo-keytool say the same.
std::string PinsRefusedText(const std::string& TokenName, const std::string& Login, int TriesLeft,
                            const TSupportContact& Support);
/// The window's addition: "Далее >" again tries no PIN on the same token with the same keys.
inline constexpr const char* PinsNotTriedAgainText =
    " Нажатие «Далее >» ещё раз PIN-код не проверяет, чтобы не тратить попытки: сначала выньте "
    "USB-токен и вставьте его снова или измените логин, пароль или папку с ключами.";

/// What a token pulled out during a write holds now, as the write reported it (Unknown: empty).
std::string KeysOnTokenText(TKeysOnToken State);

/// The question before the keys on Token are replaced: OnToken holds another certificate than
/// InFolder (either may not parse).
TReplaceQuestion ReplaceQuestion(const TDeviceEntry& Token, const ByteString& OnToken,
                                 const ByteString& InFolder);

}  // namespace brelo
