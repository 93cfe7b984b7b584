/*
 * Supplies the texts used in OpenSSL error messages. An atomic function pointer picks the source:
 * when it is null, each text id maps to a key in the message catalogue. UseLibraryOpenSSLTexts
 * switches to fixed built-in Russian texts instead. OpenSSLText reads the current choice and can
 * fill the text's placeholders with arguments.
 */
#include <atomic>

#include "core/Messages.h"
#include "openssl/OpenSSLHelp.h"

namespace brelo {

namespace {
// While this stays null, texts come from the message catalogue.
std::atomic<TOpenSSLTextProc> TextProc{nullptr};
}

const char* OpenSSLTextKey(TOpenSSLTextId id) {
    switch (id) {
        case TOpenSSLTextId::Library:
            return "Library";
        case TOpenSSLTextId::Function:
            return "Function";
        case TOpenSSLTextId::Reason:
            return "Reason";
        case TOpenSSLTextId::FuncErrorFormat:
            return "FuncErrorFormat";
        case TOpenSSLTextId::WrongPasswKey:
        // Both password ids share one catalogue key, while the built-in texts give them different
        // wording.
        case TOpenSSLTextId::WrongPassw:
            return "WrongPassw";
        case TOpenSSLTextId::BadHeader:
            return "BadHeader";
        case TOpenSSLTextId::BadStruct:
            return "BadStruct";
        case TOpenSSLTextId::BadStructNoHeader:
            return "BadStructNoHeader";
    }
    // An id outside the enumeration gives an empty key.
    return "";
}

std::string MessageKeyOpenSSLText(TOpenSSLTextId id) {
    return GetMessageText(OpenSSLTextKey(id));
}

std::string LibraryOpenSSLText(TOpenSSLTextId id) {
    switch (id) {
        case TOpenSSLTextId::Library:
            return "Библиотека %d";
        case TOpenSSLTextId::Function:
            return "Функция %d";
        case TOpenSSLTextId::Reason:
            return "Код %d";
        case TOpenSSLTextId::FuncErrorFormat:
            return "Ошибка: %s (в функции \"%s\" библиотеки \"%s\")";
        case TOpenSSLTextId::WrongPasswKey:
            return "Указан неверный пароль для секретного ключа.";
        case TOpenSSLTextId::WrongPassw:
            return "Указан неверный пароль.";
        case TOpenSSLTextId::BadHeader:
            return "Нарушен заголовок.";
        case TOpenSSLTextId::BadStruct:
            return "Нарушена структура.";
        case TOpenSSLTextId::BadStructNoHeader:
            return "Нарушена структура. Нет заголовка.";
    }
    return "";
}

void SetOpenSSLTextProc(TOpenSSLTextProc proc) {
    // The store is atomic, so another thread calling OpenSSLText sees either the old source or the
    // new one.
    TextProc.store(proc);
}

void UseLibraryOpenSSLTexts() {
    SetOpenSSLTextProc(&LibraryOpenSSLText);
}

std::string OpenSSLText(TOpenSSLTextId id) {
    const TOpenSSLTextProc proc = TextProc.load();
    return proc != nullptr ? proc(id) : MessageKeyOpenSSLText(id);
}

std::string OpenSSLText(TOpenSSLTextId id, std::initializer_list<FormatArg> args) {
    // The chosen text is used as the format: Reason with 12 gives "Код 12" from the built-in
    // texts.
    return Format(OpenSSLText(id), args);
}

}  // namespace brelo
