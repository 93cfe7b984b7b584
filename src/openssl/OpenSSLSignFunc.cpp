/*
 * Signs and verifies a memory buffer with an RSA or other EVP key and a digest chosen by name.
 * Signing follows a size protocol: a call with null data only reports the key size in
 * signatureLength. A second call with a buffer at least that large receives the signature and its
 * real length.
 */
#include <openssl/evp.h>

#include "core/Messages.h"
#include "openssl/OpenSSLCryptoFunc.h"
#include "openssl/OpenSSLFuncCommon.h"

namespace brelo {

using detail::CheckResult;
using detail::DigestByName;

void SslSignData(EVP_PKEY* key, const std::string& digestName, const void* data,
                 int& signatureLength, void* signatureBuffer, std::int64_t dataLength) {
    Assert(key != nullptr, "SslSignData: no key");
    // On entry signatureLength is the buffer capacity. On return it is the key size for a query,
    // or the actual signature length after signing.
    const int capacity = signatureLength;
    signatureLength = SslKeySize(key);
    if (data == nullptr) {
        return;
    }
    // A buffer below the key size would be overrun by OpenSSL; refuse it instead.
    Assert(signatureBuffer != nullptr && capacity >= signatureLength && dataLength >= 0,
           "SslSignData: signature buffer smaller than the key size");
    ClearOpenSSLErrors();
    const EVP_MD* md = DigestByName(digestName);
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    CheckResult(context != nullptr, {}, "EVP_MD_CTX_new");
    CheckResult(EVP_SignInit_ex(context.get(), md, nullptr) != 0, {}, "EVP_SignInit");
    // The whole buffer is hashed in one update. dataLength was checked non-negative above, so the
    // cast to size_t keeps its value.
    CheckResult(EVP_SignUpdate(context.get(), data, static_cast<std::size_t>(dataLength)) != 0, {},
                "EVP_SignUpdate");
    unsigned int length = 0;
    const int ok =
        EVP_SignFinal(context.get(), static_cast<unsigned char*>(signatureBuffer), &length, key);
    CheckResult(ok != 0, GetMessageText("CalcUserSig"), "EVP_SignFinal");
    signatureLength = static_cast<int>(length);
}

bool SslVerifyData(EVP_PKEY* key, const std::string& digestName, const void* data,
                   std::int64_t dataLength, const void* signature, int signatureLength) {
    Assert(key != nullptr, "SslVerifyData: no key");
    Assert((data != nullptr || dataLength == 0) && dataLength >= 0 && signatureLength >= 0 &&
               (signature != nullptr || signatureLength == 0),
           "SslVerifyData: bad buffers");
    ClearOpenSSLErrors();
    const EVP_MD* md = DigestByName(digestName);
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    CheckResult(context != nullptr, {}, "EVP_MD_CTX_new");
    CheckResult(EVP_VerifyInit_ex(context.get(), md, nullptr) != 0, {}, "EVP_VerifyInit");
    CheckResult(EVP_VerifyUpdate(context.get(), data, static_cast<std::size_t>(dataLength)) != 0,
                {}, "EVP_VerifyUpdate");
    const int result = EVP_VerifyFinal(context.get(), static_cast<const unsigned char*>(signature),
                                       static_cast<unsigned int>(signatureLength), key);
    // A negative result usually leaves an error on the queue, which is raised with the
    // verification message. Otherwise only result > 0 counts as a valid signature.
    CheckOpenSSLError(GetMessageText("OnTestingSignError"));
    return result > 0;
}

}  // namespace brelo
