// Helpers shared by the PKCS#11 layer's units; not part of its interface.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "token/nkiPKCSAPI.h"

namespace brelo::pkcs_detail {

inline constexpr CK_BBOOL kTrue = CK_TRUE;
inline constexpr CK_OBJECT_CLASS kDataClass = CKO_DATA;
inline constexpr char kApplication[] = "Brelo";
inline constexpr char kLabel[] = "BreloKeys";
/// The label of a new block until it replaces the old one (see docs/token-write.md).
inline constexpr char kPendingLabel[] = "BreloKeys.new";
inline constexpr CK_FLAGS kSessionFlags = CKF_SERIAL_SESSION | CKF_RW_SESSION;

inline CK_UTF8CHAR_PTR PinPtr(const SecureString& Pin) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(Pin.data()));
}

inline CK_ATTRIBUTE Attribute(CK_ATTRIBUTE_TYPE Type, const void* Value, std::size_t Length) {
    return CK_ATTRIBUTE{Type, const_cast<void*>(Value), static_cast<CK_ULONG>(Length)};
}

/// The five attributes by which the key-storage object is found, in this order.
inline std::vector<CK_ATTRIBUTE> DataObjectTemplate(const char* Label = kLabel) {
    return {Attribute(CKA_CLASS, &kDataClass, sizeof kDataClass),
            Attribute(CKA_TOKEN, &kTrue, sizeof kTrue),
            Attribute(CKA_PRIVATE, &kTrue, sizeof kTrue),
            Attribute(CKA_APPLICATION, kApplication, sizeof kApplication - 1),
            Attribute(CKA_LABEL, Label, std::char_traits<char>::length(Label))};
}

/// A library's answers that mean "this attribute cannot be changed on this object".
inline bool ChangeRefused(CK_RV Rv) {
    return Rv == CKR_ATTRIBUTE_READ_ONLY || Rv == CKR_ACTION_PROHIBITED ||
           Rv == CKR_FUNCTION_NOT_SUPPORTED || Rv == CKR_TEMPLATE_INCONSISTENT;
}

/// Expected equals the Length bytes at Found, no more and no fewer.
inline bool SameBytes(const SecureBytes& Expected, const unsigned char* Found, CK_ULONG Length) {
    return Length == Expected.size() && std::equal(Expected.begin(), Expected.end(), Found);
}

inline std::optional<CK_ULONG> KnownSize(const TnkiPKCS::TDataObjects& Objects,
                                         CK_OBJECT_HANDLE Object) {
    const auto found = Objects.Sizes.find(Object);
    return found != Objects.Sizes.end() ? std::optional<CK_ULONG>(found->second) : std::nullopt;
}

inline std::string SerialText(const CK_TOKEN_INFO& Info) {
    return TnkiPKCS::BytesToStr(Info.serialNumber, sizeof Info.serialNumber - 1);
}

}  // namespace brelo::pkcs_detail
