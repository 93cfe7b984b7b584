#include "transfer/CryptoTexts.h"

#include <string_view>

#include "core/Messages.h"

namespace brelo {

namespace {

// Placeholders follow the arguments the layer passes with each key. Sentences end without a
// full stop: the wizard puts some of them inside its own sentence.

struct TKeyText {
    std::string_view Key;
    std::string_view Text;
};

#define BRELO_DAMAGED(what) what " повреждён. Обратитесь в банк за новой ключевой дискетой"

constexpr TKeyText Texts[] = {
    // The crypto manager and the key model.
    {"NotImpl", "Эта операция не поддерживается форматом ключей"},
    {"FormatsCantBeSame", "Основной и дополнительный форматы ключей не могут совпадать"},
    {"PrimaryFormatMustAssigned", "Не задан основной формат ключей"},
    {"OnlyDesignDirective", "Менеджер ключей нельзя создавать в редакторе форм"},
    {"NotFoundUSBToken", "USB-токен с ключами не найден. Подключите USB-токен и повторите попытку"},
    {"InsertUserDisk",
     "Не найден файл %s. Вставьте ключевую дискету пользователя или укажите папку с ключами"},
    {"InsertUSBDisk", "На USB-токене нет ключей пользователя. Подключите USB-токен с ключами"},
    {"KeyFileNotFoundError", "Файл %s не найден в папке %s. Проверьте путь к ключам"},
    {"FileNotFoundErrorFmt", "Файл ключа %s не найден. Проверьте путь к ключам"},
    {"EmptyKeyFile", "Файл секретного ключа пуст. Обратитесь в банк за новой ключевой дискетой"},
    // OpenSSL's report.
    {"Library", "Библиотека %d"},
    {"Function", "Функция %d"},
    {"Reason", "Код %d"},
    {"FuncErrorFormat", "Ошибка: %s (в функции \"%s\" библиотеки \"%s\")"},
    // The OpenSSL format: keys.
    {"WrongPassw", "Указан неверный пароль к секретному ключу"},
    {"BadHeader", BRELO_DAMAGED("Заголовок файла секретного ключа")},
    {"BadStruct", BRELO_DAMAGED("Файл секретного ключа")},
    {"BadStructNoHeader",
     "Файл секретного ключа повреждён или не является ключом: в нём нет заголовка. Обратитесь в "
     "банк за новой ключевой дискетой"},
    {"BadKey",
     "Секретный ключ повреждён: его части не согласуются друг с другом. Обратитесь в банк за "
     "новой ключевой дискетой"},
    {"CertAndKeyMismatch",
     "Сертификат пользователя не соответствует секретному ключу. Проверьте, что файлы сертификата "
     "и ключа взяты с одной ключевой дискеты, или обратитесь в банк"},
    {"UserKeyNotLoaded", "Секретный ключ пользователя не загружен. Проверьте ключевую дискету"},
    {"ComonKeyNotLoaded", "Секретный ключ не загружен. Проверьте ключевую дискету"},
    {"CalcUserSig", "Не удалось вычислить цифровую подпись"},
    {"OnTestingSignError", "Не удалось проверить цифровую подпись"},
    {"CentSetSign", "Не удалось вычислить цифровую подпись: %s"},
    {"ErrorCrypto", "Проверьте ключевую дискету или обратитесь в банк"},
    {"CryptedDataIsBiggerThanKeySizeError", "Данные слишком длинны для шифрования этим ключом"},
    {"InfoDecryptError", "Не удалось расшифровать данные (шаг %d). Проверьте ключевую дискету"},
    {"OnReadingCryptedPackageError", "Не удалось прочитать шифрованный пакет"},
    {"OnDecryptingPackageError", "Не удалось расшифровать пакет. Проверьте ключевую дискету"},
    // The OpenSSL format: certificates.
    {"OnReadCert", "Не удалось прочитать сертификат"},
    {"BadUserCert", BRELO_DAMAGED("Файл сертификата пользователя")},
    {"BadRootCert", BRELO_DAMAGED("Файл сертификата центра сертификации CA.CER")},
    {"BadTransportCert", BRELO_DAMAGED("Файл транспортного сертификата TRANSPORT.CER")},
    {"UserCertNotLoaded", "Сертификат пользователя не загружен. Проверьте ключевую дискету"},
    {"RootCertNotLoaded",
     "Сертификат центра сертификации CA.CER не загружен. Проверьте ключевую дискету"},
    {"TransportCertNotLoaded",
     "Транспортный сертификат TRANSPORT.CER не загружен. Проверьте ключевую дискету"},
    {"ComonCertNotLoaded", "Сертификат не загружен. Проверьте ключевую дискету"},
    {"CertNotInit", "Сертификат не загружен. Проверьте ключевую дискету"},
    {"ErrOnParseUserCert",
     "Не удалось прочитать срок действия сертификата. Обратитесь в банк за новым сертификатом"},
    {"UnknownCertCenter",
     "Сертификат выдан неизвестным центром сертификации. Проверьте ключевую дискету или "
     "обратитесь в банк"},
    {"OnCheckValidCert",
     "Подпись центра сертификации на сертификате не верна. Обратитесь в банк за новым "
     "сертификатом"},
    {"CertNotStarted", "Срок действия сертификата ещё не наступил. Проверьте дату на компьютере"},
    {"CertExpired", "Срок действия сертификата истёк. Обратитесь в банк за новым сертификатом"},
    {"CertTimeEnd", "Срок действия сертификата истёк %s. Обратитесь в банк за новым сертификатом"},
    {"CertTodayMsg",
     "Срок действия сертификата истекает сегодня, %s. Обратитесь в банк за новым сертификатом"},
    {"CertTimeMsg",
     "Срок действия сертификата истекает %s, осталось дней: %s. Обратитесь в банк за новым "
     "сертификатом"},
    {"CERTERRORUSERNAME",
     "Сертификат выдан другому пользователю (%s). Проверьте логин и ключевую дискету"},
    {"CertNoError",
     "Не удалось прочитать серийный номер сертификата. Обратитесь в банк за новым сертификатом"},
    {"CantSaveCert",
     "Не удалось сохранить сертификат в файл %s. Проверьте, что дискета не защищена от записи"},
    // The OpenSSL format: requests and names.
    {"CantCreateReq", "Не удалось создать запрос на сертификат"},
    {"OnReadOpenKey", "Не удалось прочитать открытый ключ из запроса на сертификат"},
    {"OnCkeckSigOnReq", "Подпись на запросе на сертификат не верна"},
    {"WrongDistIndex", "Неверный номер элемента имени: %d"},
    {"LowBufferDist", "Недостаточный буфер для имени элемента"},
    {"LowSizeBufferDist", "Недостаточный буфер для значения элемента"},
    {"OpenSSLFormat", "RSA (OpenSSL)"},
    // The GOST format.
    {"CiferFormat", "ГОСТ"},
    {"CommonError",
     "Ключи ГОСТ на ключевой дискете не читаются (ошибка модуля ГОСТ %d). Обратитесь в банк за "
     "новой ключевой дискетой"},
    {"GostSelfTestFailed",
     "Модуль ГОСТ не прошёл самопроверку при загрузке и не работает: обратитесь в банк"},
    {"PasswInvalid",
     "Секретный ключ ГОСТ (файл .KEY2) не открывается этим паролем: он повреждён или защищён "
     "другим паролем. Обратитесь в банк за новой ключевой дискетой"},
    {"PrivKeyInvalid", BRELO_DAMAGED("Секретный ключ ГОСТ (файл .KEY2)")},
    {"PubKeyInvalid", BRELO_DAMAGED("Сертификат ГОСТ (файл .CER2)")},
    {"BadUserCertEx", BRELO_DAMAGED("Сертификат ГОСТ (файл .CER2)")},
    {"BadUserKeyEx", BRELO_DAMAGED("Секретный ключ ГОСТ (файл .KEY2)")},
    {"Base64", BRELO_DAMAGED("Файл ключа ГОСТ")},
    {"PrivNotLoad", "Секретный ключ ГОСТ не загружен. Проверьте ключевую дискету"},
    {"PubNotLoad", "Сертификат ГОСТ не загружен. Проверьте ключевую дискету"},
    {"KeyAndCertNotPair",
     "Сертификат ГОСТ не соответствует секретному ключу ГОСТ. Проверьте, что файлы .CER2 и .KEY2 "
     "взяты с одной ключевой дискеты, или обратитесь в банк"},
    {"SignInvalid", "Подпись ГОСТ не верна"},
    {"UserCertExNotLoaded", "Сертификат ГОСТ пользователя не загружен. Проверьте ключевую дискету"},
    {"UserKeyExNotLoaded",
     "Секретный ключ ГОСТ пользователя не загружен. Проверьте ключевую дискету"},
};

#undef BRELO_DAMAGED

void TranslateKey(const std::string& Key, std::string& Text) {
    Text = CryptoText(Key);
}

}  // namespace

std::string CryptoText(const std::string& Key) {
    for (const TKeyText& entry : Texts) {
        if (entry.Key == Key)
            return std::string(entry.Text);
    }
    return Key;
}

void RegisterCryptoTexts() {
    MessageTextProc = &TranslateKey;
}

}  // namespace brelo
