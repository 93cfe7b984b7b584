#include "transfer/CertSummary.h"

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <memory>

namespace brelo {

namespace {

struct TX509Free {
    void operator()(X509* Cert) const { X509_free(Cert); }
};
using TX509 = std::unique_ptr<X509, TX509Free>;

TX509 ParseCert(const ByteString& Data) {
    if (Data.empty())
        return nullptr;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(Data.data(), static_cast<int>(Data.size())), BIO_free);
    if (!bio)
        return nullptr;
    TX509 cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (cert)
        return cert;
    const auto* bytes = reinterpret_cast<const unsigned char*>(Data.data());
    return TX509(d2i_X509(nullptr, &bytes, static_cast<long>(Data.size())));
}

ByteString Der(X509* Cert) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(Cert, &der);
    if (size <= 0)
        return {};
    ByteString result(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return result;
}

std::string OwnerOf(X509* Cert) {
    X509_NAME* subject = X509_get_subject_name(Cert);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
        unsigned char* text = nullptr;
        const int size =
            ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
        if (size >= 0) {
            std::string owner(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
            OPENSSL_free(text);
            return owner;
        }
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    X509_NAME_print_ex(out.get(), subject, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* text = nullptr;
    const long size = BIO_get_mem_data(out.get(), &text);
    return std::string(text, static_cast<std::size_t>(size));
}

// "ДД.ММ.ГГГГ" and seconds since 1970 of a certificate time (UTC).
std::string DayText(const ASN1_TIME* Time, long long* Seconds) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(Time, &tm) != 1)
        return "?";
    if (Seconds)
        *Seconds = static_cast<long long>(timegm(&tm));
    char text[40];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1,
                  tm.tm_year + 1900);
    return text;
}

}  // namespace

std::optional<TCertSummary> SummariseCert(const ByteString& Data) {
    const TX509 cert = ParseCert(Data);
    if (!cert)
        return std::nullopt;
    TCertSummary summary;
    summary.Owner = OwnerOf(cert.get());
    summary.ValidFrom = DayText(X509_get0_notBefore(cert.get()), &summary.NotBefore);
    summary.ValidUntil = DayText(X509_get0_notAfter(cert.get()), nullptr);
    return summary;
}

bool SameCert(const ByteString& A, const ByteString& B) {
    if (A == B)
        return true;
    const TX509 a = ParseCert(A), b = ParseCert(B);
    return a && b && Der(a.get()) == Der(b.get());
}

}  // namespace brelo
