// The one error mapper of the C interface: which class becomes which result code, what the
// last-error record and DescribeOpenSSLError keep, and that nothing escapes.
#include <gtest/gtest.h>

#include <openssl/asn1err.h>
#include <openssl/err.h>
#include <openssl/evperr.h>
#include <openssl/pemerr.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ztcrypto/Boundary.h"

using namespace brelo;
using namespace brelo::ztcrypto;

namespace {

template <typename E>
int Fail(E e) {
    return Guard("Test", [&] { throw e; });
}

std::string Describe() {
    uint32_t size = 0;
    EXPECT_EQ(DescribeOpenSSLError(nullptr, &size), ZT_OK);
    if (size == 0)
        return "<none>";
    std::string text(size, '\0');
    EXPECT_EQ(DescribeOpenSSLError(text.data(), &size), ZT_OK);
    text.resize(size - 1);
    return text;
}

using TQueue = std::vector<std::pair<int, int>>;  // library and reason of each entry

int FailWith(const TQueue& queue, const std::string& context) {
    return Guard("Test", [&] {
        for (const auto& [library, reason] : queue) {
            ERR_raise(library, reason);
        }
        CheckOpenSSLError(context);
    });
}

std::string Message() {
    int32_t size = 0;
    EXPECT_EQ(ZtGetLastErrorMessage(nullptr, &size), ZT_OK);
    std::string text(static_cast<std::size_t>(size), '\0');
    EXPECT_EQ(ZtGetLastErrorMessage(text.data(), &size), ZT_OK);
    text.resize(static_cast<std::size_t>(size - 1));
    return text;
}

}  // namespace

TEST(ZtcryptoBoundary, ClassesBecomeResultCodes) {
    EXPECT_EQ(Fail(Exception("plain")), ZT_E_FAILURE);
    EXPECT_EQ(Fail(EZTCryptoError("crypto")), ZT_E_CRYPTO);
    EXPECT_EQ(Fail(EVerifyCertException("centre", 1)), ZT_E_VERIFY_CERT);
    EXPECT_EQ(ZtGetLastErrorCode(), 1);
    EXPECT_EQ(Fail(ECertInvalidPeriod("expired", 3)), ZT_E_VERIFY_CERT);
    EXPECT_EQ(ZtGetLastErrorCode(), 3);
    EXPECT_EQ(Fail(EInvalidHandle("h")), ZT_E_INVALID_HANDLE);
    EXPECT_EQ(Fail(EInvalidArgument("a")), ZT_E_INVALID_ARGUMENT);
    EXPECT_EQ(Fail(EBufferTooSmall("Test", 10)), ZT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(Fail(EEncodingError("e")), ZT_E_ENCODING);
    EXPECT_EQ(Fail(EFOpenError("f")), ZT_E_STREAM);
    EXPECT_EQ(Fail(std::bad_alloc()), ZT_E_OUT_OF_MEMORY);
    EXPECT_EQ(Fail(std::runtime_error("x")), ZT_E_INTERNAL);
    EXPECT_EQ(Fail(42), ZT_E_INTERNAL);
    EXPECT_EQ(ZtGetLastError(), ZT_E_INTERNAL);
    EXPECT_EQ(Guard("Test", [] {}), ZT_OK);
    EXPECT_EQ(ZtGetLastError(), ZT_E_INTERNAL) << "a success leaves the record";
}

// The codes of 1.1 refine a class: one that OpenSSL explained keeps its entries and description,
// one of the library's own (the key disk prompt) has neither.
TEST(ZtcryptoBoundary, CodedFailuresKeepWhatExplainsThem) {
    const int rc = Guard("Test", [] {
        ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
        try {
            CheckOpenSSLError("context");
        } catch (const EOpenSSLError& e) {
            throw ECodedFailure(ZT_E_DAMAGED, e);
        }
    });
    EXPECT_EQ(rc, ZT_E_DAMAGED);
    EXPECT_EQ(ZtGetLastErrorEntryCount(), 1);
    EXPECT_EQ(Describe().substr(0, 7), "context");
    EXPECT_EQ(Fail(ECodedFailure(ZT_E_VERIFY_CERT, "forged", ZT_VERIFY_BAD_SIGNATURE, "text")),
              ZT_E_VERIFY_CERT);
    EXPECT_EQ(ZtGetLastErrorCode(), ZT_VERIFY_BAD_SIGNATURE);
    EXPECT_EQ(Describe(), "text");
    EXPECT_EQ(Fail(ECodedFailure(ZT_E_FILE_NOT_FOUND, "prompt")), ZT_E_FILE_NOT_FOUND);
    EXPECT_EQ(Message(), "prompt");
    EXPECT_EQ(Describe(), "<none>");
    EXPECT_EQ(ZtGetLastErrorEntryCount(), 0);
}

TEST(ZtcryptoBoundary, OpenSSLQueueIsCapturedInOrderAndEmptied) {
    const int rc = Guard("Test", [] {
        ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
        ERR_raise(ERR_LIB_PEM, PEM_R_BAD_BASE64_DECODE);
        ERR_raise_data(ERR_LIB_PEM, PEM_R_NO_START_LINE, "file %s", "x.key");
        CheckOpenSSLError("Контекст");
    });
    EXPECT_EQ(rc, ZT_E_OPENSSL);
    EXPECT_EQ(ERR_peek_error(), 0u);
    ASSERT_EQ(ZtGetLastErrorEntryCount(), 3);
    uint32_t code = 0;
    char line[512];
    int32_t size = sizeof line;
    ASSERT_EQ(ZtGetLastErrorEntry(2, &code, line, &size), ZT_OK);
    EXPECT_EQ(ERR_GET_REASON(code), PEM_R_NO_START_LINE);
    EXPECT_NE(std::string(line).find("; file x.key"), std::string::npos) << line;
    EXPECT_EQ(std::string(line).rfind("Ошибка: ", 0), 0u) << line;
    EXPECT_EQ(Describe(),
              "Контекст\r\nУказан неверный пароль для секретного ключа.\r\nНарушена структура.\r\n"
              "Нарушена структура. Нет заголовка.");
}

TEST(ZtcryptoBoundary, DescriptionOfUnknownCodesIsTheWholeMessage) {
    Guard("Test", [] {
        ERR_raise(ERR_LIB_X509, ERR_R_MALLOC_FAILURE);
        CheckOpenSSLError();
    });
    int32_t size = 0;
    ZtGetLastErrorMessage(nullptr, &size);
    std::string message(static_cast<std::size_t>(size), '\0');
    ZtGetLastErrorMessage(message.data(), &size);
    message.resize(static_cast<std::size_t>(size - 1));
    EXPECT_EQ(Describe(), message);
}

TEST(ZtcryptoBoundary, ContextIsDescribedOnceBeforeTheEntries) {
    ASSERT_EQ(FailWith({{ERR_LIB_X509, ERR_R_MALLOC_FAILURE}}, "При чтении сертификата"),
              ZT_E_OPENSSL);
    uint32_t code = 0;
    char line[512];
    int32_t size = sizeof line;
    ASSERT_EQ(ZtGetLastErrorEntry(0, &code, line, &size), ZT_OK);
    EXPECT_EQ(Describe(), std::string("При чтении сертификата\r\n") + line);
    EXPECT_EQ(Message(), Describe());
}

// Whatever the queue held, the description and the message are lines given once each, joined
// by CR LF, with no line break at the end: the client shows them as they are.
TEST(ZtcryptoBoundary, DescriptionsAndMessagesRepeatNoLineAndEndWithoutABreak) {
    const std::vector<TQueue> queues = {
        {{ERR_LIB_X509, ERR_R_MALLOC_FAILURE}},
        {{ERR_LIB_X509, ERR_R_MALLOC_FAILURE},
         {ERR_LIB_EVP, EVP_R_BAD_DECRYPT},
         {ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER}},
        {{ERR_LIB_ASN1, ASN1_R_DECODE_ERROR}, {ERR_LIB_PEM, ERR_R_ASN1_LIB}},
        {{ERR_LIB_EVP, EVP_R_BAD_DECRYPT},
         {ERR_LIB_PEM, PEM_R_BAD_BASE64_DECODE},
         {ERR_LIB_EVP, EVP_R_BAD_DECRYPT}},
    };
    for (const auto& queue : queues) {
        for (const std::string context : {"", "Контекст"}) {
            ASSERT_EQ(FailWith(queue, context), ZT_E_OPENSSL);
            for (const std::string& text : {Describe(), Message()}) {
                SCOPED_TRACE(text);
                ASSERT_FALSE(text.empty());
                EXPECT_NE(text.back(), '\n');
                std::set<std::string> seen;
                std::size_t start = 0;
                while (start <= text.size()) {
                    const std::size_t end = std::min(text.find("\r\n", start), text.size());
                    const std::string line = text.substr(start, end - start);
                    EXPECT_FALSE(line.empty());
                    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
                    EXPECT_TRUE(seen.insert(line).second) << "repeated: " << line;
                    start = end + 2;
                }
            }
        }
    }
}

TEST(ZtcryptoBoundary, DescribeSizes) {
    Guard("Test", [] { throw EOpenSSLError("", {}); });
    EXPECT_EQ(Describe(), "") << "no entries, no context: the empty text";
    Guard("Test", [] { throw EOpenSSLError("Тридцать символов текста.", {}); });
    char buffer[10] = "untouched";
    uint32_t size = sizeof buffer;
    EXPECT_EQ(DescribeOpenSSLError(buffer, &size), ZT_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, std::string("Тридцать символов текста.").size() + 1);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(ZtGetLastError(), ZT_E_OPENSSL) << "describing does not change the record";
    EXPECT_EQ(DescribeOpenSSLError(buffer, nullptr), ZT_E_INVALID_ARGUMENT);
    Guard("Test", [] { throw Exception("not OpenSSL"); });
    EXPECT_EQ(Describe(), "<none>");
}

TEST(ZtcryptoBoundary, CopyOutReportsTheSizeNeeded) {
    char buffer[4];
    int32_t size = sizeof buffer;
    EXPECT_THROW(CopyOut("Test", "four", buffer, &size), EBufferTooSmall);
    EXPECT_EQ(size, 5);
    size = 5;
    char enough[5];
    CopyOut("Test", "four", enough, &size);
    EXPECT_STREQ(enough, "four");
}
