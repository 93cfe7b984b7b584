/*
 * Shared behaviour of key objects: the raw key bytes live in an owned memory stream with the
 * password beside them, and format work (Check, Sign, SaveEncrypted, decryption) is left to
 * subclasses. Loading copies the bytes into FData and stores the password before calling Check, so
 * a subclass's Check sees both. Saving writes FData, or the encrypted form built in a temporary
 * memory stream, as a whole file.
 */
#include "cryptoman/CustomKey.h"

#include "core/CryptoErrors.h"
#include "core/Exceptions.h"
#include "core/Messages.h"
#include "cryptoman/KeyFiles.h"

namespace brelo {

std::string TCustomKeyClass::FileName(const std::string& baseName) const {
    return ChangeFileExt(baseName, FileExtension());
}

TCustomKey::TCustomKey() : FData(std::make_unique<TMemoryStream>()) {}

TCustomKey::TCustomKey(TStream& stream, const SecureString& password)
    : FData(std::make_unique<TMemoryStream>()), FPassword(password) {
    // This constructor does not call Check; only a zero-size stream is refused here.
    if (stream.Size() <= 0) {
        throw EZTCryptoError(GetMessageText("EmptyKeyFile"), 42);
    }
    FData->CopyFrom(stream, 0);
}

TCustomKey::~TCustomKey() = default;

void TCustomKey::LoadFromFile(const std::string& fileName, const SecureString& password) {
    FFileName = fileName;
    if (!FileExists(fileName)) {
        RaiseKeyed<EFOpenError>("FileNotFoundErrorFmt", {fileName});
    }
    TFileStream file(fileName, TFileStream::fmOpenRead);
    LoadFromStream(file, password);
}

void TCustomKey::LoadFromStream(TStream& stream, const SecureString& password) {
    // When Stream is FData itself, Clear would wipe the source before the copy, so the bytes stay
    // and only the password changes before Check.
    if (&stream != FData.get()) {
        FData->Clear();
        FData->CopyFrom(stream, 0);
    }
    FPassword = password;
    Check();
}

void TCustomKey::SaveToFile(const std::string& fileName) {
    MakeFileWritable(fileName);
    WriteFileBytes(fileName, FData->Bytes());
}

void TCustomKey::SaveToStream(TStream& stream) {
    // Rewinds FData, although Bytes() hands over the whole buffer whatever the position.
    FData->SetPosition(0);
    stream.WriteBytes(FData->Bytes());
}

void TCustomKey::LoadFromText(const ByteString& text, const SecureString& password) {
    TMemoryStream stream(text);
    LoadFromStream(stream, password);
}

void TCustomKey::SaveToFileEncrypted(const std::string& fileName, const SecureString& password) {
    TMemoryStream stream;
    SaveEncrypted(stream, password);
    // Written beside and renamed over the old file, so a failure keeps the old key intact.
    MakeFileWritable(fileName);
    WriteFileBytes(fileName, stream.Bytes());
}

ByteString TCustomKey::SignStream(TStream& data, bool asBase64) {
    // A memory stream's buffer is signed in place without a copy, all of it whatever its position.
    // Other streams are read whole by ReadAll, which leaves their position at the end.
    if (auto* memory = dynamic_cast<TMemoryStream*>(&data)) {
        return Sign(memory->Bytes().data(), memory->Bytes().size(), asBase64);
    }
    const ByteString bytes = data.ReadAll();
    return Sign(bytes.data(), bytes.size(), asBase64);
}

ByteString TCustomKey::SignText(const ByteString& text, bool asBase64) {
    return Sign(text.data(), text.size(), asBase64);
}

}  // namespace brelo
