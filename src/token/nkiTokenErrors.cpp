// The one table of token failures, and the exceptions' own sentences.
#include "token/nkiTokenErrors.h"

#include <algorithm>

#include "core/Format.h"
#include "core/Text.h"

namespace brelo {

namespace {

// clang-format off
constexpr TTokenErrorRow kRows[] = {
    {0x0, "CKR_OK", "Успешно", false},
    {0x1, "CKR_CANCEL", "Операция была отменена системой", true},
    {0x2, "CKR_HOST_MEMORY", "Недостаточно памяти на компьютере с криптографической библиотекой", true},
    {0x3, "CKR_SLOT_ID_INVALID", "Ошибка USB-разъёма", true},
    {0x5, "CKR_GENERAL_ERROR", "Сбой в работе оборудования (компьютера или USB-токена)", true},
    {0x6, "CKR_FUNCTION_FAILED", "Невозможно выполнить требуемое действие. Попробуйте повторить попытку", true},
    {0x7, "CKR_ARGUMENTS_BAD", "Переданы неправильные параметры шифрования", true},
    {0x8, "CKR_NO_EVENT", "Новые действия с устройством не производились", true},
    {0x9, "CKR_NEED_TO_CREATE_THREADS", "Необходимо создать процессы", true},
    {0xA, "CKR_CANT_LOCK", "Невозможно выполнить запрашиваемую блокировку", true},
    {0x10, "CKR_ATTRIBUTE_READ_ONLY", "Параметр не может быть задан или изменён", true},
    {0x11, "CKR_ATTRIBUTE_SENSITIVE", "Невозможно получить значение", true},
    {0x12, "CKR_ATTRIBUTE_TYPE_INVALID", "В шаблоне указан неверный параметр", true},
    {0x13, "CKR_ATTRIBUTE_VALUE_INVALID", "В шаблоне указано неверное значение", true},
    {0x20, "CKR_DATA_INVALID", "Ошибка текстовых данных", true},
    {0x21, "CKR_DATA_LEN_RANGE", "Текстовые данные имеют неправильную длину", true},
    {0x30, "CKR_DEVICE_ERROR", "Сбой в работе USB-токена или разъёма", true},
    {0x31, "CKR_DEVICE_MEMORY", "Недостаточно памяти на USB-токене", true},
    {0x32, "CKR_DEVICE_REMOVED", "USB-токен был отключён во время выполнения операции", true},
    {0x40, "CKR_ENCRYPTED_DATA_INVALID", "Ошибка зашифрованных данных", true},
    {0x41, "CKR_ENCRYPTED_DATA_LEN_RANGE", "Зашифрованные данные имеют неправильную длину", true},
    {0x50, "CKR_FUNCTION_CANCELED", "Операция была отменена системой", true},
    {0x51, "CKR_FUNCTION_NOT_PARALLEL", "Параллельная операция в сессии не выполняется", true},
    {0x54, "CKR_FUNCTION_NOT_SUPPORTED", "Данная функция не поддерживается криптографической библиотекой", true},
    {0x60, "CKR_KEY_HANDLE_INVALID", "Неверный идентификатор ключа", true},
    {0x62, "CKR_KEY_SIZE_RANGE", "Криптографическая библиотека или USB-токен не могут обработать ключ такого размера", true},
    {0x63, "CKR_KEY_TYPE_INCONSISTENT", "Указан ключ неверного типа", true},
    {0x64, "CKR_KEY_NOT_NEEDED", "Был предоставлен неподходящий ключ", true},
    {0x65, "CKR_KEY_CHANGED", "Один из ключей был изменён", true},
    {0x66, "CKR_KEY_NEEDED", "Требуется один или несколько ключей для восстановления сессии", true},
    {0x67, "CKR_KEY_INDIGESTIBLE", "Значение указанного ключа не может быть обработано", true},
    {0x68, "CKR_KEY_FUNCTION_NOT_PERMITTED", "Попытка выполнения операции ключом, параметры которого не позволяют выполнение данной операции", true},
    {0x69, "CKR_KEY_NOT_WRAPPABLE", "Криптографическая библиотека или USB-токен не могут зашифровать указанный персональный или секретный ключ", true},
    {0x6A, "CKR_KEY_UNEXTRACTABLE", "Указанный персональный или секретный ключ не может быть зашифрован", true},
    {0x70, "CKR_MECHANISM_INVALID", "Выбран неверный механизм для криптографической операции", true},
    {0x71, "CKR_MECHANISM_PARAM_INVALID", "Заданы неверные параметры механизма криптографической операции", true},
    {0x82, "CKR_OBJECT_HANDLE_INVALID", "Неверный идентификатор указанного объекта", true},
    {0x90, "CKR_OPERATION_ACTIVE", "Указанная операция не может быть выполнена, так как выполняется другая операция", true},
    {0x91, "CKR_OPERATION_NOT_INITIALIZED", "В указанной сессии нет активных операций", true},
    {0xA0, "CKR_PIN_INCORRECT", "Ошибка аутентификации пользователя. Возможно, данный токен не был привязан к пользователю ", true},
    {0xA1, "CKR_PIN_INVALID", "Введённый PIN-код содержит недопустимые символы", true},
    {0xA2, "CKR_PIN_LEN_RANGE", "Введён PIN-код неверной длины", true},
    {0xA3, "CKR_PIN_EXPIRED", "Истёк срок действия данного PIN-кода. Введите новый PIN-код для выполнения операции", true},
    {0xA4, "CKR_PIN_LOCKED", "Введённый PIN-код заблокирован и не может быть использован. На USB-токене превышено допустимое количество попыток аутентификации", true},
    {0xB0, "CKR_SESSION_CLOSED", "Сессия закрыта при попытке доступа к ней нескольких процессов одновременно", true},
    {0xB1, "CKR_SESSION_COUNT", "Невозможно открыть новую сессию, так как на USB-токене слишком много открытых сессий", true},
    {0xB3, "CKR_SESSION_HANDLE_INVALID", "Ошибка сессии. Возможно, был отключён USB-токен", true},
    {0xB4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED", "USB-токен не поддерживает параллельные сессии", true},
    {0xB5, "CKR_SESSION_READ_ONLY", "Невозможно выполнить запрашиваемую операцию, так как сессия доступна только для чтения", true},
    {0xB6, "CKR_SESSION_EXISTS", "USB-токен уже был инициализирован", true},
    {0xB7, "CKR_SESSION_READ_ONLY_EXISTS", "Невозможно подключиться SO-пользователю, так как уже открыта сессия, доступная только для чтения", true},
    {0xB8, "CKR_SESSION_READ_WRITE_SO_EXISTS", "Невозможно открыть сессию, доступную только для чтения, так как подключён SO-пользователь", true},
    {0xC0, "CKR_SIGNATURE_INVALID", "Ошибка подписи/кода аутентификации", true},
    {0xC1, "CKR_SIGNATURE_LEN_RANGE", "Данная подпись/код аутентификации имеет неверную длину", true},
    {0xD0, "CKR_TEMPLATE_INCOMPLETE", "Указанный шаблон содержит не все необходимые параметры", true},
    {0xD1, "CKR_TEMPLATE_INCONSISTENT", "Указанный шаблон содержит несовместимые параметры", true},
    {0xE0, "CKR_TOKEN_NOT_PRESENT", "USB-токен отсутствует в разъёме", true},
    {0xE1, "CKR_TOKEN_NOT_RECOGNIZED", "Подключённый USB-токен не распознаётся криптографической библиотекой и/или USB-разъёмом", true},
    {0xE2, "CKR_TOKEN_WRITE_PROTECTED", "Операция не может быть выполнена, так как USB-токен защищён от записи", true},
    {0xF0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID", "Неверный идентификатор ключа для расшифровывания", true},
    {0xF1, "CKR_UNWRAPPING_KEY_SIZE_RANGE", "Ключ для расшифровывания имеет неверную длину", true},
    {0xF2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT", "Неверный ключ для расшифровывания", true},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN", "Подключение невозможно, так как пользователь уже подключён", true},
    {0x101, "CKR_USER_NOT_LOGGED_IN", "Для выполнения операции необходимо, чтобы соответствующий пользователь вошел в систему", true},
    {0x102, "CKR_USER_PIN_NOT_INITIALIZED", "PIN-код пользователя не был инициализирован", true},
    {0x103, "CKR_USER_TYPE_INVALID", "Указан неверный тип пользователя", true},
    {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN", "Подключение невозможно, так как был подключён другой пользователь", true},
    {0x105, "CKR_USER_TOO_MANY_TYPES", "Превышен лимит USB-токена или библиотеки на подключение нескольких пользователей разных типов одновременно", true},
    {0x110, "CKR_WRAPPED_KEY_INVALID", "Зашифрованный ключ является недействительным", true},
    {0x112, "CKR_WRAPPED_KEY_LEN_RANGE", "Зашифрованный ключ имеет неверную длину", true},
    {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID", "Неверный идентификатор ключа для шифрования", true},
    {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE", "Криптографическая библиотека или USB-токен не могут использовать ключ для шифрования такого размера", true},
    {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT", "Неверный тип ключа для шифрования", true},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED", "Генератор случайных чисел USB-токена не поддерживает данный запрос приложения", true},
    {0x121, "CKR_RANDOM_NO_RNG", "На данном USB-токене отсутствует генератор случайных чисел", true},
    {0x130, "CKR_DOMAIN_PARAMS_INVALID", "Переданы неверные параметры домена", true},
    {0x150, "CKR_BUFFER_TOO_SMALL", "Недостаточно выделенного буфера", true},
    {0x160, "CKR_SAVED_STATE_INVALID", "Операция недействительна и не может быть восстановлена в данной сессии", true},
    {0x170, "CKR_INFORMATION_SENSITIVE", "Невозможно получить доступ к запрашиваемой информации на USB-токене", true},
    {0x180, "CKR_STATE_UNSAVEABLE", "Операция не может быть сохранена в рамках данной сессии", true},
    {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED", "Криптографическая библиотека ещё не инициализирована", true},
    {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED", "Криптографическая библиотека уже инициализирована", true},
    {0x1A0, "CKR_MUTEX_BAD", "Найдены взаимоисключающие объекты", true},
    {0x1A1, "CKR_MUTEX_NOT_LOCKED", "Попытка разблокировать незаблокированный объект", true},
    {0x1C0, "CKR_EXCEEDED_MAX_ITERATIONS", "Превышено максимальное количество повторов", false},
    {0x1C1, "CKR_FIPS_SELF_TEST_FAILED", "Ошибка самопроверки USB-токена при включении", false},
    {0x1C2, "CKR_LIBRARY_LOAD_FAILED", "Криптографическая библиотека не может загрузить зависимую общую библиотеку", false},
    {0x1C3, "CKR_PIN_TOO_WEAK", "Введён слишком лёгкий PIN-код. Необходим более сложный PIN-код для обеспечения безопасности", false},
    {0x1C4, "CKR_PUBLIC_KEY_INVALID", "Недействительный открытый ключ", false},
    {0x200, "CKR_FUNCTION_REJECTED", "Запрос на подпись отклонён пользователем", true},
    {0x80000000, "CKR_VENDOR_DEFINED", nullptr, true},
    {kNkiReadBackDiffers, "CKR_BRELO_READ_BACK_DIFFERS",
     "При проверке записанного блока ключей на USB-токене оказались другие данные. PIN-код "
     "токена не изменён. Повторите перенос ключей; если ошибка повторится, возьмите другой "
     "USB-токен.",
     false},
    {kNkiObjectTooLarge, "CKR_BRELO_OBJECT_TOO_LARGE",
     "USB-токен сообщает, что блок ключей на нём больше допустимого. Программа не стала его "
     "читать и ничего не изменила на токене. Обратитесь в банк.",
     false},
    {kNkiTokenFull, "CKR_BRELO_TOKEN_FULL",
     "На USB-токене не хватает памяти для нового блока ключей. Ключи, которые были на токене, "
     "оставлены как были. Освободите память токена программой его производителя или обратитесь "
     "в банк.",
     false},
    {kNkiBlockInJournal, "CKR_BRELO_BLOCK_IN_JOURNAL",
     "Запись блока ключей на USB-токен прервалась, и сейчас на токене нет блока ключей. Блок, "
     "который на нём был, сохранён на этом компьютере: повторите перенос ключей на этот "
     "USB-токен, и программа сначала вернёт его на токен.",
     false},
    {kNkiJournalFailed, "CKR_BRELO_JOURNAL_FAILED",
     "Программа не смогла сохранить на этом компьютере копию блока ключей, которую делает перед "
     "его заменой, и ничего не изменила на USB-токене. Проверьте, что в домашней папке есть "
     "свободное место, и повторите попытку.",
     false},
    {kNkiOldBlockBack, "CKR_BRELO_OLD_BLOCK_BACK",
     "Новый блок ключей не удалось записать на USB-токен, и на токен возвращён блок ключей, "
     "который был на нём раньше. PIN-код токена не изменён. Повторите перенос ключей; если "
     "ошибка повторится, обратитесь в банк.",
     false},
};
// clang-format on

}  // namespace

std::span<const TTokenErrorRow> TokenErrorRows() {
    return kRows;
}

const TTokenErrorRow* FindTokenError(TTokenCode Code) {
    const auto* found = std::find_if(std::begin(kRows), std::end(kRows),
                                     [&](const TTokenErrorRow& Row) { return Row.Code == Code; });
    return found == std::end(kRows) ? nullptr : found;
}

std::string TokenErrorSentence(TTokenCode Code, std::string_view Login) {
    const TTokenErrorRow* row = FindTokenError(Code);
    if (row == nullptr || row->Sentence == nullptr) {
        return Format(
            "USB-токен сообщил об ошибке с кодом 0x%X. Повторите попытку; если ошибка "
            "повторится, обратитесь в банк",
            {static_cast<std::int64_t>(Code)});
    }
    std::string sentence = row->Sentence;
    // The one sentence that names the customer: the login follows its trailing space.
    return Code == kCodePinIncorrect ? sentence + std::string(Login) : sentence;
}

bool IsTokenRemovedCode(TTokenCode Code) {
    return Code == kCodeDeviceRemoved || Code == kCodeTokenNotPresent ||
           Code == kCodeSessionHandleInvalid;
}

void RaiseTokenGone(const TTokenIdentity& Identity) {
    throw ExceptionNkiTokenChanged(
        kCodeTokenNotPresent,
        Format("Выбранный USB-токен «%s» [%s] больше не найден: возможно, его отключили или "
               "заменили другим. Выберите USB-токен в списке ещё раз.",
               {EscapeControls(Trim(Identity.Label)), EscapeControls(Trim(Identity.Serial))}));
}

void RaiseTokensAlike(const TTokenIdentity& Identity) {
    throw ExceptionNkiTokenChanged(
        kCodeTokenNotPresent,
        Format("Подключено несколько USB-токенов «%s» с одним серийным номером %s, и программа не "
               "может отличить выбранный от других. Оставьте подключённым только тот USB-токен, "
               "на который нужно перенести ключи, и повторите попытку.",
               {EscapeControls(Trim(Identity.Label)), EscapeControls(Trim(Identity.Serial))}));
}

}  // namespace brelo
